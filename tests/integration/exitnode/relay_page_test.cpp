// The relay seen from a real page: a loopback peer floods a stream while the page keeps calling
// other commands. What the page receives is exactly what was sent, other calls are answered all
// along, and a page that falls behind holds the peer back instead of filling the program's
// memory.
#include "support/flooding_peer.hpp"
#include "support/shell_app_fixture.hpp"

#include <algorithm>
#include <cstdint>
#include <fstream>

namespace kiv::test {
namespace {

using host::Json;
using namespace std::chrono_literals;

// What the kernel may hold on the relay's side of a connection: its receive buffer as far as it
// may grow by itself.
std::size_t receive_buffer_max() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_rmem");
  std::size_t low = 0, initial = 0, max = 0;
  in >> low >> initial >> max;
  return max > 0 ? max : std::size_t(32) << 20;
}

class RelayPageTest : public ShellAppTest {
 protected:
  // The page counts and hashes what arrives; while `slow` is set it takes 2 ms over each event,
  // as a busy page would.
  void write_pages(const std::filesystem::path& root) override {
    ShellAppTest::write_pages(root);
    write_file(root / "relay.html", R"HTML(<!doctype html><title>relay</title><script>
window.relay = {received: 0, hash: 0x811c9dc5, events: 0, closed: 0, slow: true};
relay.ready = window.__KIV__.listen('exitnode://event', ({payload}) => {
  if (payload.stream !== 1) return;
  if (payload.kind === 'closed') { relay.closed++; return; }
  const bytes = atob(payload.data);
  let h = relay.hash;
  for (let i = 0; i < bytes.length; i++) { h ^= bytes.charCodeAt(i); h = Math.imul(h, 16777619); }
  relay.hash = h >>> 0;
  relay.received += bytes.length;
  relay.events++;
  if (relay.slow) { const until = performance.now() + 2; while (performance.now() < until) {} }
});
</script>)HTML");
  }
};

TEST_F(RelayPageTest, AFloodReachesThePageWholeWhileOtherCallsAreAnsweredAndASlowPageHoldsThePeerBack) {
  start();
  auto window = web_client_window("main", "/relay.html");
  ASSERT_TRUE(window);
  ASSERT_TRUE(run_js(window->web_view(), "await relay.ready; return true;"));

  const exitnode::Limits limits;  // the program's, which its relay has
  // A peer that sends 96 MiB (the page hashes them as FNV-1a does) with a send buffer of 256 KiB.
  FloodingPeer peer(96 << 20, 256 << 10);
  ASSERT_EQ(
      invoke(*window, "plugin:kiv-exitnode|exit_open", {{"stream", 1}, {"host", "127.0.0.1"}, {"port", peer.port()}}),
      nullptr);

  // Bytes the peer has sent that the page has not received can only be in the peer's send
  // buffer, the relay's receive buffer, or read by the relay and on their way to the page.
  std::size_t worst_lead = 0, polls = 0;
  auto poll = [&]() -> Json {
    const std::size_t sent_before = peer.sent();
    auto state = run_js(window->web_view(),
                        "const version = await window.__KIV__.invoke('plugin:app|version');"
                        "return {version, received: relay.received, hash: relay.hash, closed: relay.closed};",
                        60s);
    if (!state || !state->contains("value")) return nullptr;
    const Json& value = (*state)["value"];
    EXPECT_EQ(value["version"], "0.2.46") << "another call went unanswered during the flood";
    const std::size_t received = value["received"];
    if (sent_before > received) worst_lead = std::max(worst_lead, sent_before - received);
    ++polls;
    return value;
  };

  // A page that falls behind: the relay stops reading, so the peer stops sending.
  Json state;
  do {
    state = poll();
    ASSERT_FALSE(state.is_null()) << "the page stopped answering";
  } while (state["received"].get<std::size_t>() < (4u << 20) || polls < 10);
  const std::size_t allowance =
      peer.send_buffer() + receive_buffer_max() + limits.unsent_bytes_per_stream + exitnode::kReadBufferSize;
  EXPECT_LE(worst_lead, allowance) << "the relay read far ahead of a page that fell behind";
  EXPECT_LT(peer.sent(), std::size_t(96) << 20) << "the peer sent everything while the page fell behind";

  // A page that keeps up gets every byte, in order, then the end.
  ASSERT_TRUE(run_js(window->web_view(), "relay.slow = false; return true;"));
  const auto until = std::chrono::steady_clock::now() + 100s;
  do {
    state = poll();
    ASSERT_FALSE(state.is_null()) << "the page stopped answering";
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the flood never finished";
  } while (state["closed"] == 0);
  EXPECT_EQ(state["received"], std::size_t(96) << 20);
  EXPECT_EQ(state["hash"], peer.hash()) << "the bytes arrived changed";
  EXPECT_EQ(state["closed"], 1);
  EXPECT_LE(worst_lead, allowance);
}

}  // namespace
}  // namespace kiv::test
