// The computer-use bridge as the web client meets it: its page in a real web view calls the
// kiv-computer commands through window.__KIV__, admitted by the shipped permission tables, with
// the stand-in driver serving the real SDK server.
#include "computer/computer.hpp"
#include "exitnode/exitnode.hpp"
#include "host/app.hpp"
#include "support/test_support.hpp"
#include "support/web_client_context.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <fstream>

namespace kiv {
namespace {

using host::Json;
namespace fs = std::filesystem;

const fs::path kSupport = KIV_TEST_SUPPORT_DIR;

class ComputerPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a pipe whose reader has gone then fails with EPIPE instead of ending the whole
    // test process.
    std::signal(SIGPIPE, SIG_IGN);  // as the program runs
    // A failed ASSERT here skips the test body but TearDown still runs, so TearDown has to cope
    // with an app_ that was never built.
    ASSERT_TRUE(fs::exists(kSupport / "mcp-peer/node_modules/@modelcontextprotocol/sdk/package.json"))
        << "the MCP SDK is not installed: run scripts/install-test-peers.sh";
    test::use_private_home(dir_.path());
    const fs::path bin = dir_.path() / "home/.local/bin";
    fs::create_directories(bin);
    // The target is made absolute because a relative one would be resolved from the link's own
    // directory. The scenario and the log sit beside the link, so they belong to this test's
    // temporary directory and not to the shared support tree.
    fs::create_symlink(fs::absolute(kSupport / "cua-driver-standin/cua-driver"), bin / "cua-driver");
    // Keyed by the driver's first argument. The version printed here, without the program name, is
    // what computer_status must report below.
    const Json scenario = {
        {"--version", {{"stdout", "cua-driver 0.30.4\n"}}},
        {"status", {{"stdout", "Service is running\nsocket: /tmp/cua.sock\n"}}},
        {"mcp",
         {{"mode", "sdk"}, {"node", "/usr/bin/node"}, {"server", fs::absolute(kSupport / "mcp-peer/server.mjs")}}}};
    test::write_file(bin / "cua-driver.scenario.json", scenario.dump());
    driver_log_ = bin / "cua-driver.log";

    test::write_file(dir_.path() / "trusted/app.html", "<!doctype html><title>web client</title>");
    test::write_file(dir_.path() / "other/app.html", "<!doctype html><title>other</title>");
    trusted_ = std::make_unique<test::StandinWebClient>(dir_.path() / "trusted");
    other_ = std::make_unique<test::StandinWebClient>(dir_.path() / "other");

    auto built = host::AppBuilder()
                     .plugin(exitnode::plugin())
                     .plugin(computer::plugin({}))
                     .build(test::web_client_context(trusted_->origin(), "dev.kiv.computer-page-test"));
    ASSERT_TRUE(built) << built.error().message;
    app_ = std::move(*built);
    app_->handle().state().manage<exitnode::ExitState>();
  }

  // Every run of the driver so far, as it logged itself.
  std::vector<Json> driver_runs() const {
    // The log holds one JSON object per line, in the order written. A log that doesn't exist yet
    // gives an empty list, while a line that isn't whole JSON makes parse throw.
    std::vector<Json> runs;
    std::ifstream in(driver_log_);
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) runs.push_back(Json::parse(line));
    }
    return runs;
  }

  void TearDown() override {
    if (app_) {
      // Windows go first and the loop runs briefly, so that work queued by their destruction is
      // handled while the app still exists.
      for (const auto& window : app_->handle().windows()) window->destroy();
      test::pump_for(std::chrono::milliseconds(50));
    }
    app_.reset();
  }

  // A command that succeeds gives {"value": ...} and one that fails gives {"thrown": text}. If the
  // script gives no result, the placeholder string makes the comparison fail instead of an empty
  // result being dereferenced.
  Json call(host::WebWindow& window, const std::string& key, const Json& args = Json::object()) {
    auto result = test::run_js(
        window.web_view(),
        "return await window.__KIV__.invoke(" + host::json_string_literal(key) + ", " + host::dump_json(args) + ");",
        std::chrono::seconds(60));
    return result.value_or(Json("<no answer>"));
  }

  // Members are destroyed in reverse order, so the directory outlives the servers that serve pages
  // from it.
  test::TempDir dir_;
  fs::path driver_log_;
  std::unique_ptr<test::StandinWebClient> trusted_, other_;
  std::unique_ptr<host::App> app_;
};

TEST_F(ComputerPageTest, TheWebClientDrivesTheComputer) {
  auto main = test::open_window(*app_, "main", trusted_->origin() + "/app", {480, 360});
  EXPECT_EQ(call(*main, "plugin:kiv-computer|computer_allow", {{"workspace", "team-1"}, {"on", true}}),
            (Json{{"value", nullptr}}));
  const Json status = call(*main, "plugin:kiv-computer|computer_status");
  EXPECT_EQ(status["value"]["installed"], true) << status;
  EXPECT_EQ(status["value"]["version"], "0.30.4");
  // A list with one element, not the bare string.
  EXPECT_EQ(status["value"]["allowed_workspaces"], (Json{"team-1"}));

  EXPECT_EQ(call(*main, "plugin:kiv-computer|computer_call",
                 {{"session", "agent-1"}, {"tool", "get_screen_size"}, {"args", Json::object()}}),
            (Json{{"value", {{"content", {{{"type", "text"}, {"text", "1920x1080"}}}}}}}));
  // The same session has just answered another tool, so this refusal is about the tool's name and
  // not about the session.
  EXPECT_EQ(call(*main, "plugin:kiv-computer|computer_call",
                 {{"session", "agent-1"}, {"tool", "shell"}, {"args", Json::object()}}),
            (Json{{"thrown", "'shell' is not allowed on this computer"}}));
  EXPECT_EQ(call(*main, "plugin:kiv-computer|computer_stop"), (Json{{"value", nullptr}}));

  // The driver's runs got none of the program's descriptors: neither the web view's nor the
  // relay stream's (open below) nor another driver's pipes.
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one. getsockname then writes it back in
  // network byte order, hence the ntohs below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Nothing ever accepts: the kernel completes the handshake for a queued connection, which is
  // enough for the relay to connect.
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  // This must come before the next sessions, so that the relay's socket is already open when their
  // drivers are started.
  EXPECT_EQ(call(*main, "plugin:kiv-exitnode|exit_open",
                 {{"stream", 1}, {"host", "127.0.0.1"}, {"port", ntohs(address.sin_port)}}),
            (Json{{"value", nullptr}}));
  // No stop comes between the two, so the driver for agent-3 starts while the one for agent-2
  // still has its pipes open.
  for (const char* session : {"agent-2", "agent-3"}) {
    const Json args = {{"session", session}, {"tool", "get_screen_size"}, {"args", Json::object()}};
    const Json answer = call(*main, "plugin:kiv-computer|computer_call", args);
    EXPECT_EQ(answer, (Json{{"value", {{"content", {{{"type", "text"}, {"text", "1920x1080"}}}}}}})) << session;
  }
  EXPECT_EQ(call(*main, "plugin:kiv-computer|computer_status")["value"]["version"], "0.30.4");
  EXPECT_EQ(call(*main, "plugin:kiv-computer|computer_stop"), (Json{{"value", nullptr}}));
  ::close(listener);
  const auto runs = driver_runs();
  // That is 2 + 3 * 2 = 8: the two computer_status calls account for the versions, and the refused
  // shell call adds no run.
  EXPECT_EQ(runs.size(), 8u);  // --version twice; status, then mcp, for each of three sessions
  for (const auto& run : runs) EXPECT_EQ(run["fds"], Json::object()) << run["args"];

  // Any other origin is refused before the plugin sees the call.
  auto aux = test::open_window(*app_, "aux-1", other_->origin() + "/app", {480, 360});
  // The main window got an answer to this same command, and the text names the ACL, so the refusal
  // doesn't come from the plugin.
  EXPECT_EQ(call(*aux, "plugin:kiv-computer|computer_status"),
            (Json{{"thrown", "Command plugin:kiv-computer|computer_status not allowed by ACL"}}));
}

}  // namespace
}  // namespace kiv
