// The relay's commands against real sockets on 127.0.0.1: an in-test peer, a Redis server and an
// HTTP server, each called as a page would through a headless application.
#include "relay_fixture.hpp"
#include "state_access.hpp"

#include <algorithm>
#include <fstream>
#include <random>

#include <sys/resource.h>

namespace kiv::exitnode {

namespace relaytest {
namespace {

const Answer kNull{true, "null"};

Answer error(std::string text) { return {false, std::move(text)}; }

using Clock = std::chrono::steady_clock;

// The most the kernel lets a socket buffer grow to by itself, from net.ipv4.tcp_wmem.
std::size_t tcp_buffer_max(const std::string& name) {
  std::ifstream in("/proc/sys/net/ipv4/" + name);
  std::size_t low = 0, initial = 0, max = 0;
  in >> low >> initial >> max;
  return max > 0 ? max : std::size_t(8) << 20;
}

Bytes random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  Bytes out(size);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng());
  return out;
}

class Relay : public ::testing::Test {
 protected:
  // Ends the test with every stream over: after a reset and with every peer gone (the tests'
  // own sockets and servers are destroyed before the fixture), each opened stream's reader
  // reports "closed". A stream left running would keep the application alive.
  void TearDown() override {
    const auto streams = ExitStateTestAccess::streams(relay.state());
    relay.reset();
    for (const auto& [stream, opened] : opened_) {
      EXPECT_TRUE(relay.events().wait_closed(stream, opened)) << "stream " << stream << " never closed";
    }
    // "closed" goes out before a stream's tasks have ended, and its reader holds the application:
    // the application may go only once they have. (A marked state keeps its streams.)
    if (relay.state().poisoned()) return;
    for (const auto& stream : streams) {
      EXPECT_TRUE(test::wait_until([&] { return stream.expired(); })) << "a stream's tasks never ended";
    }
  }

  // exit_open, remembering the streams that must close before the test ends.
  Answer open(StreamId stream, const std::string& host, std::uint16_t port) {
    Answer answer = relay.open(stream, host, port);
    if (answer.ok) ++opened_[stream];
    return answer;
  }

  RelayApp relay;

 private:
  std::map<StreamId, std::size_t> opened_;
};

TEST_F(Relay, ExitAvailableAnswersTrueWithOrWithoutStreams) {
  EXPECT_EQ(relay.call("exit_available", Json::object()), (Answer{true, "true"}));
  Listener peer;
  ASSERT_EQ(open(1, "127.0.0.1", peer.port()), kNull);
  EXPECT_EQ(relay.call("exit_available", nullptr), (Answer{true, "true"}));
}

TEST_F(Relay, ArgumentsAreReadInOrderAndTheFirstBadOneIsReported) {
  struct Case {
    std::string command;
    Json args;
    std::string error;
  };
  const Case cases[] = {
      {"exit_open", Json::object(),
       "invalid args `stream` for command `exit_open`: command exit_open missing required key stream"},
      {"exit_open",
       {{"stream", "5"}, {"host", "127.0.0.1"}, {"port", 1}},
       "invalid args `stream` for command `exit_open`: invalid type: string \"5\", expected u32"},
      {"exit_open",
       {{"stream", -1}, {"port", 70000}},
       "invalid args `stream` for command `exit_open`: invalid value: integer `-1`, expected u32"},
      {"exit_open",
       {{"stream", 1}, {"port", 70000}},
       "invalid args `host` for command `exit_open`: command exit_open missing required key host"},
      {"exit_open",
       {{"stream", 1}, {"host", "127.0.0.1"}, {"port", 70000}},
       "invalid args `port` for command `exit_open`: invalid value: integer `70000`, expected u16"},
      {"exit_write",
       {{"stream", 1}},
       "invalid args `data` for command `exit_write`: command exit_write missing required key data"},
      {"exit_write",
       {{"stream", 1}, {"data", 5}},
       "invalid args `data` for command `exit_write`: invalid type: integer `5`, expected a string"},
      {"exit_close", Json::object(),
       "invalid args `stream` for command `exit_close`: command exit_close missing required key stream"},
      {"exit_close",
       {{"stream", 4294967296}},
       "invalid args `stream` for command `exit_close`: invalid value: integer `4294967296`, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args.dump());
    EXPECT_EQ(relay.call(c.command, c.args), error(c.error));
  }
  EXPECT_TRUE(relay.events().texts().empty());
  EXPECT_EQ(relay.state().size(), 0u);
}

TEST_F(Relay, EventsCarryTheirFieldsInOrderAndBytesFlowBothWays) {
  Listener listener;
  ASSERT_EQ(open(5, "127.0.0.1", listener.port()), kNull);
  Conn peer = listener.accept();
  ASSERT_TRUE(peer);

  ASSERT_EQ(relay.write(5, "hello, "), kNull);
  ASSERT_EQ(relay.write(5, "peer"), kNull);
  EXPECT_EQ(text_of(peer.read(11)), "hello, peer");

  peer.send("hi");
  ASSERT_TRUE(relay.events().wait_data(5, 2));
  peer.close();
  ASSERT_TRUE(relay.events().wait_closed(5));
  EXPECT_EQ(relay.events().texts(), (std::vector<std::string>{R"({"stream":5,"kind":"data","data":"aGk="})",
                                                              R"({"stream":5,"kind":"closed"})"}));
}

TEST_F(Relay, ABurstArrivesInReadsOfAtMost15000Bytes) {
  Listener listener;
  ASSERT_EQ(open(7, "127.0.0.1", listener.port()), kNull);
  Conn peer = listener.accept();
  const Bytes burst = random_bytes(40000, 1);
  peer.send(burst);
  ASSERT_TRUE(relay.events().wait_data(7, burst.size()));

  std::size_t data_events = 0;
  for (const auto& event : relay.events().of(7)) {
    auto decoded = base64_decode(event.at("data").get<std::string>());
    EXPECT_LE(decoded.value().size(), kReadBufferSize);
    ++data_events;
  }
  EXPECT_GE(data_events, 3u);
  EXPECT_EQ(relay.events().data(7), burst);
}

TEST_F(Relay, APeerThatClosesAtOnceGivesOneClosedEventAndForgetsTheStream) {
  Listener listener;
  ASSERT_EQ(open(3, "127.0.0.1", listener.port()), kNull);
  listener.accept().close();
  ASSERT_TRUE(relay.events().wait_closed(3));
  EXPECT_EQ(relay.write(3, "late"), error("no such stream"));
  EXPECT_EQ(relay.events().of(3), std::vector<Json>{Json::parse(R"({"stream":3,"kind":"closed"})")});
}

TEST_F(Relay, AResetByThePeerEndsTheStreamLikeAnEnd) {
  Listener listener;
  ASSERT_EQ(open(4, "127.0.0.1", listener.port()), kNull);
  Conn peer = listener.accept();
  peer.send("before");
  ASSERT_TRUE(relay.events().wait_data(4, 6));
  peer.reset();
  ASSERT_TRUE(relay.events().wait_closed(4));
  EXPECT_EQ(relay.write(4, "x"), error("no such stream"));
  EXPECT_EQ(text_of(relay.events().data(4)), "before");
}

TEST_F(Relay, ClosingHalfClosesAfterTheQueueAndTheReaderRunsOn) {
  Listener listener;
  ASSERT_EQ(open(8, "127.0.0.1", listener.port()), kNull);
  Conn peer = listener.accept();
  ASSERT_EQ(relay.write(8, "first "), kNull);
  ASSERT_EQ(relay.write(8, ""), kNull);  // writes nothing, keeps the stream
  ASSERT_EQ(relay.write(8, "second"), kNull);
  ASSERT_EQ(relay.close(8), kNull);
  EXPECT_EQ(relay.close(8), kNull);   // twice is fine
  EXPECT_EQ(relay.close(99), kNull);  // and so is an id never opened
  EXPECT_EQ(relay.write(8, "after"), error("no such stream"));

  auto received = peer.read_to_end();
  ASSERT_TRUE(received) << "the relay did not half-close";
  EXPECT_EQ(text_of(*received), "first second");

  peer.send("still talking");
  ASSERT_TRUE(relay.events().wait_data(8, 13));
  EXPECT_EQ(relay.events().closed(8), 0u);
  peer.close();
  ASSERT_TRUE(relay.events().wait_closed(8));
  EXPECT_EQ(text_of(relay.events().data(8)), "still talking");
}

TEST_F(Relay, WhenThePeerEndsItsSideQueuedChunksAreStillWritten) {
  Listener listener;
  ASSERT_EQ(open(10, "127.0.0.1", listener.port()), kNull);
  Conn peer = listener.accept();
  ASSERT_EQ(relay.write(10, "queued"), kNull);
  peer.shutdown_write();
  ASSERT_TRUE(relay.events().wait_closed(10));
  auto received = peer.read_to_end();
  ASSERT_TRUE(received);
  EXPECT_EQ(text_of(*received), "queued");
}

// A reset ends every stream for the page at once, closed ones whose readers still ran included:
// one "closed" event each and nothing after it. Each peer still gets what was queued for it, then
// the end, and the sockets are given back.
TEST_F(Relay, ResetEndsEveryStreamAfterItsQueueAndGivesTheSocketsBack) {
  EXPECT_EQ(relay.reset(), kNull);  // nothing open yet
  Listener listener;
  ASSERT_EQ(open(1, "127.0.0.1", listener.port()), kNull);
  Conn a = listener.accept();
  ASSERT_EQ(open(2, "127.0.0.1", listener.port()), kNull);
  Conn b = listener.accept();
  ASSERT_EQ(open(3, "127.0.0.1", listener.port()), kNull);
  Conn c = listener.accept();
  ASSERT_EQ(relay.write(1, "to a"), kNull);
  ASSERT_EQ(relay.write(2, "to b"), kNull);
  ASSERT_EQ(relay.close(3), kNull);
  c.send("c still talks");
  ASSERT_TRUE(relay.events().wait_data(3, 13));
  ASSERT_EQ(sockets_connected_to(listener.port()), 3u);

  ASSERT_EQ(relay.reset(), kNull);
  // The "closed" events came before the reset was answered.
  for (StreamId id : {1u, 2u, 3u}) EXPECT_EQ(relay.events().closed(id), 1u) << id;
  EXPECT_EQ(relay.write(1, "x"), error("no such stream"));

  EXPECT_EQ(a.read_to_end().value_or(Bytes{}), bytes_of("to a"));
  EXPECT_EQ(b.read_to_end().value_or(Bytes{}), bytes_of("to b"));
  EXPECT_EQ(c.read_to_end().value_or(bytes_of("not ended")), Bytes{});
  EXPECT_TRUE(wait_until([&] { return sockets_connected_to(listener.port()) == 0; }, kDeadline))
      << "the relay still holds its sockets after the reset";
  const auto events_before = relay.events().texts().size();
  a.send("from a");  // to a closed socket: nobody reads it
  EXPECT_EQ(relay.events().texts().size(), events_before);
  EXPECT_EQ(text_of(relay.events().data(3)), "c still talks");
}

// The events of an earlier stream under an id all come before the answer to the exit_open that
// reuses the id; its late bytes never arrive under the id, and its "closed" comes once.
TEST_F(Relay, AReusedIdNeverCarriesTheEarlierStreamsEvents) {
  Listener listener;
  for (bool closed_first : {false, true}) {
    SCOPED_TRACE(closed_first ? "reopened after exit_close" : "reopened while open");
    const StreamId id = closed_first ? 19 : 9;
    ASSERT_EQ(open(id, "127.0.0.1", listener.port()), kNull);
    Conn first = listener.accept();
    ASSERT_EQ(relay.write(id, "for the first"), kNull);
    first.send("early");
    ASSERT_TRUE(relay.events().wait_data(id, 5));
    if (closed_first) {
      ASSERT_EQ(relay.close(id), kNull);
    }

    ASSERT_EQ(open(id, "127.0.0.1", listener.port()), kNull);
    EXPECT_EQ(relay.events().closed(id), 1u) << "the earlier stream's end must come before the new stream";
    Conn second = listener.accept();

    // The first peer gets what was queued for it, then the end; what it sends now goes nowhere.
    EXPECT_EQ(first.read_to_end().value_or(Bytes{}), bytes_of("for the first"));
    first.send("late");
    ASSERT_TRUE(wait_until([&] { return sockets_connected_to(listener.port()) == 1; }, kDeadline));

    ASSERT_EQ(relay.write(id, "for the second"), kNull);
    EXPECT_EQ(text_of(second.read(14)), "for the second");
    second.send("!");
    ASSERT_TRUE(relay.events().wait_data(id, 6));
    EXPECT_EQ(text_of(relay.events().data(id)), "early!");
    EXPECT_EQ(relay.events().closed(id), 1u);
    second.close();
    ASSERT_TRUE(relay.events().wait_closed(id, 2));
    const auto events = relay.events().of(id);
    EXPECT_EQ(events.back(), Json::parse(R"({"stream":)" + std::to_string(id) + R"(,"kind":"closed"})"));
  }
}

// Writes sent without awaiting each other reach the peer in the order they were called, however
// long each takes to decode.
TEST_F(Relay, UnawaitedWritesReachThePeerInCallOrder) {
  Listener listener;
  ASSERT_EQ(open(1, "127.0.0.1", listener.port()), kNull);
  Conn peer = listener.accept();

  const Bytes big = random_bytes(3 << 20, 4);
  const std::string big_text = base64_encode(big);
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    auto first = relay.send("exit_write", {{"stream", 1}, {"data", big_text}});
    auto second = relay.send("exit_write", {{"stream", 1}, {"data", b64("end")}});
    Bytes expected = big;
    expected.insert(expected.end(), {'e', 'n', 'd'});
    EXPECT_TRUE(peer.read(expected.size()) == expected) << "the bytes arrived changed or reordered";
    ASSERT_EQ(first.get(), kNull);
    ASSERT_EQ(second.get(), kNull);
  }

  // 400 writes of mixed sizes, from empty to over the queue's bound.
  std::mt19937 sizes(5);
  Bytes expected;
  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 400; ++i) {
    const std::size_t size = i % 50 == 7 ? (1 << 20) + sizes() % 100000 : sizes() % (i % 3 == 0 ? 100 : 70000);
    const Bytes piece = random_bytes(size, 100 + i);
    expected.insert(expected.end(), piece.begin(), piece.end());
    answers.push_back(relay.send("exit_write", {{"stream", 1}, {"data", base64_encode(piece)}}));
  }
  EXPECT_TRUE(peer.read(expected.size()) == expected) << "the bytes arrived changed or reordered";
  for (auto& answer : answers) EXPECT_EQ(answer.get(), kNull);
}

// A peer that does not read holds writes back: a write is answered once its bytes fit in the
// stream's queue, never refused and never dropped. Whatever the timing, the page can never be
// further ahead of the peer than the queue's bound, the kernel's buffers and one write.
TEST_F(Relay, WritesToAPeerThatDoesNotReadWaitUntilTheyFit) {
  Listener listener(256 << 10);
  ASSERT_EQ(open(1, "127.0.0.1", listener.port()), kNull);
  Conn peer = listener.accept();
  int peer_buffer = 0;
  socklen_t length = sizeof peer_buffer;
  ASSERT_EQ(::getsockopt(peer.fd(), SOL_SOCKET, SO_RCVBUF, &peer_buffer, &length), 0);

  const std::size_t piece = 1 << 20, pieces = 40;
  // What the relay's send buffer may grow to, and the peer's fixed receive buffer.
  const std::size_t kernel = tcp_buffer_max("tcp_wmem") + static_cast<std::size_t>(peer_buffer);
  const std::size_t allowance = relay.limits().queued_bytes_per_stream + kernel + piece;
  ASSERT_GT(pieces * piece, 2 * allowance) << "the test needs more writes than the machine buffers";

  std::atomic<std::size_t> peer_read{0}, answered{0}, worst_lead{0};
  std::atomic<int> refused{0};
  std::atomic<Clock::time_point> last_answer{Clock::now()};
  Bytes expected;
  std::vector<std::future<Answer>> answers;
  for (std::size_t i = 0; i < pieces; ++i) {
    const Bytes bytes = random_bytes(piece, 200 + static_cast<unsigned>(i));
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    answers.push_back(relay.send("exit_write", {{"stream", 1}, {"data", base64_encode(bytes)}}, [&](const Answer& a) {
      if (!a.ok) ++refused;
      const std::size_t now_answered = answered += piece;
      const std::size_t lead = now_answered - std::min(now_answered, peer_read.load());
      std::size_t worst = worst_lead.load();
      while (lead > worst && !worst_lead.compare_exchange_weak(worst, lead)) {
      }
      last_answer = Clock::now();
    }));
  }
  // The peer starts reading once the answers stop coming (or all came, as they would without the
  // bound).
  ASSERT_TRUE(
      wait_until([&] { return answered == pieces * piece || Clock::now() - last_answer.load() > 300ms; }, kDeadline));
  EXPECT_LT(answered.load(), pieces * piece) << "every write was answered while the peer read nothing";

  Bytes received;
  char buffer[1 << 16];
  while (received.size() < expected.size() && wait_readable(peer.fd())) {
    const ssize_t n = ::recv(peer.fd(), buffer, sizeof buffer, 0);
    if (n <= 0) break;
    received.insert(received.end(), buffer, buffer + n);
    peer_read = received.size();
  }
  EXPECT_TRUE(received == expected) << "the bytes arrived changed or incomplete";
  for (auto& answer : answers) EXPECT_EQ(answer.get(), kNull);
  EXPECT_EQ(refused.load(), 0);
  EXPECT_LE(worst_lead.load(), allowance);
}

// Close and reset give back what a stream held for a peer that never reads: its queued bytes,
// the writes waiting for room (answered "stream closed" once the socket is closed), and the
// socket itself, once the flush limit has passed.
TEST(RelayLimits, AStreamToAPeerThatNeverReadsGivesEverythingBackAfterCloseAndReset) {
  Limits limits;
  limits.queued_bytes_per_stream = 64 << 10;
  limits.flush_after_end = std::chrono::milliseconds(300);
  RelayApp relay(limits);
  Listener listener;
  ASSERT_EQ(relay.open(1, "127.0.0.1", listener.port()), kNull);
  Conn peer = listener.accept();

  std::vector<std::future<Answer>> answers;
  for (int i = 0; i < 32; ++i) {
    answers.push_back(relay.send("exit_write", {{"stream", 1}, {"data", base64_encode(random_bytes(1 << 20, i))}}));
  }
  ASSERT_EQ(relay.close(1), kNull);
  ASSERT_EQ(relay.reset(), kNull);
  ASSERT_TRUE(relay.events().wait_closed(1));

  std::size_t written = 0, closed = 0;
  for (auto& answer : answers) {
    ASSERT_EQ(answer.wait_for(kDeadline), std::future_status::ready) << "a write was never answered";
    const Answer got = answer.get();
    if (got == kNull) {
      ++written;
    } else {
      EXPECT_EQ(got, error("stream closed"));
      ++closed;
    }
  }
  EXPECT_GT(closed, 0u) << "every write was taken for a peer that never read";
  EXPECT_TRUE(wait_until([&] { return sockets_connected_to(listener.port()) == 0; }, kDeadline))
      << "the socket outlived the reset";
}

// New streams are refused before they would take the descriptors the program keeps for itself,
// and the process still has those descriptors afterwards.
TEST(RelayLimits, NewStreamsAreRefusedBeforeTheReservedDescriptors) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::size_t open_now = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++open_now;
  Limits limits;
  limits.reserved_descriptors = 40;
  {
    RelayApp relay(limits);
    Listener listener;
    rlimit lowered = saved;
    lowered.rlim_cur = open_now + 100;  // room for the app's own and about 30 streams with their peers
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    std::vector<Conn> peers;
    Answer refusal;
    for (StreamId id = 1; id < 100; ++id) {
      Answer answer = relay.open(id, "127.0.0.1", listener.port());
      if (!answer.ok) {
        refusal = answer;
        break;
      }
      peers.push_back(listener.accept());
    }
    EXPECT_EQ(refusal, error("too many open streams: the last 40 file descriptors are kept for the program's windows"));
    EXPECT_GT(peers.size(), 10u);
    // The reserve is really there.
    std::vector<int> spare;
    for (int i = 0; i < 15; ++i) {
      int pipe_ends[2];
      ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0) << "descriptor " << i << " of the reserve";
      spare.insert(spare.end(), pipe_ends, pipe_ends + 2);
    }
    for (int fd : spare) ::close(fd);
    // A reset gives the descriptors back: streams open again.
    ASSERT_EQ(relay.reset(), kNull);
    peers.clear();
    ASSERT_TRUE(wait_until([&] { return sockets_connected_to(listener.port()) == 0; }, kDeadline));
    EXPECT_EQ(relay.open(1, "127.0.0.1", listener.port()), kNull);
    listener.accept();
    relay.reset();
  }
  ::setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(Relay, RefusedConnectionsReportTheSystemTextAndLeaveEarlierEntries) {
  Listener listener;
  ASSERT_EQ(open(2, "127.0.0.1", listener.port()), kNull);
  Conn peer = listener.accept();

  const std::uint16_t nobody = free_port();
  EXPECT_EQ(open(2, "127.0.0.1", nobody), error("Connection refused (os error 111)"));
  EXPECT_EQ(open(6, "127.0.0.1", nobody), error("Connection refused (os error 111)"));
  EXPECT_TRUE(relay.events().of(6).empty());
  EXPECT_FALSE(relay.state().contains(6));

  ASSERT_EQ(relay.write(2, "still here"), kNull);
  EXPECT_EQ(text_of(peer.read(10)), "still here");
}

TEST_F(Relay, HostsAreLiteralsOrNames) {
  Listener listener;
  // A bare IPv6 literal (here the IPv4-mapped form of 127.0.0.1) needs no lookup.
  ASSERT_EQ(open(1, "::ffff:127.0.0.1", listener.port()), kNull);
  ASSERT_TRUE(listener.accept());
  // "localhost" is a name, found by the system resolver in /etc/hosts.
  ASSERT_EQ(open(2, "localhost", listener.port()), kNull);
  ASSERT_TRUE(listener.accept());
  // A NUL byte would cut the name short in the resolver; it is refused instead.
  EXPECT_EQ(open(3, std::string("127.0.0.1\0.example", 18), listener.port()),
            error("invalid host name: contains a NUL byte"));
  EXPECT_FALSE(relay.state().contains(3));
}

TEST_F(Relay, BadBase64IsRefusedBeforeTheStreamIsLookedUp) {
  EXPECT_EQ(relay.call("exit_write", {{"stream", 404}, {"data", "QUJD\n"}}), error("Invalid symbol 10, offset 4."));
  EXPECT_EQ(relay.call("exit_write", {{"stream", 404}, {"data", "QUJD"}}), error("no such stream"));

  Listener listener;
  ASSERT_EQ(open(1, "127.0.0.1", listener.port()), kNull);
  Conn peer = listener.accept();
  const std::pair<std::string, std::string> bad[] = {
      {"QQ", "Invalid padding"}, {"QUJDR", "Invalid input length: 5"}, {"QR==", "Invalid last symbol 82, offset 1."}};
  for (const auto& [data, text] : bad) {
    EXPECT_EQ(relay.call("exit_write", {{"stream", 1}, {"data", data}}), error(text));
  }
  ASSERT_EQ(relay.call("exit_write", {{"stream", 1}, {"data", "b2s="}}), kNull);
  EXPECT_EQ(text_of(peer.read(2)), "ok");  // nothing of the refused writes came before it
}

TEST_F(Relay, StreamSocketsAreCloseOnExec) {
  Listener listener;
  ASSERT_EQ(open(1, "127.0.0.1", listener.port()), kNull);
  Conn peer = listener.accept();

  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.sin_family != AF_INET || ntohs(address.sin_port) != listener.port()) continue;
    ++found;
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "fd " << fd;
  }
  EXPECT_EQ(found, 1);
}

TEST_F(Relay, AMarkedStateIsReportedAndChangesNothing) {
  Listener listener;
  ASSERT_EQ(open(1, "127.0.0.1", listener.port()), kNull);
  Conn first = listener.accept();
  ExitStateTestAccess::fail_while_locked(relay.state());

  EXPECT_EQ(open(2, "127.0.0.1", listener.port()), error("exit state poisoned"));
  // The connection it made is closed at once.
  Conn refused = listener.accept();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.read_to_end().value_or(bytes_of("not ended")), Bytes{});
  EXPECT_TRUE(relay.events().of(2).empty());

  EXPECT_EQ(relay.write(1, "x"), error("exit state poisoned"));
  EXPECT_EQ(relay.close(1), kNull);
  EXPECT_EQ(relay.reset(), kNull);
  EXPECT_TRUE(relay.state().contains(1));
  // With the stream's entry stuck, its reader still ends when the peer goes.
  first.close();
  ASSERT_TRUE(relay.events().wait_closed(1));
  EXPECT_TRUE(relay.state().contains(1));
}

// ---- Real servers -------------------------------------------------------------------------

std::string resp_command(const std::vector<std::string>& parts) {
  std::string out = "*" + std::to_string(parts.size()) + "\r\n";
  for (const auto& part : parts) out += "$" + std::to_string(part.size()) + "\r\n" + part + "\r\n";
  return out;
}

// Writes `text` as consecutive exit_write calls of at most `piece` bytes, each awaited.
void write_in_pieces(RelayApp& relay, StreamId stream, const std::string& text, std::size_t piece) {
  for (std::size_t at = 0; at < text.size(); at += piece) {
    ASSERT_EQ(relay.write(stream, std::string_view(text).substr(at, piece)), kNull) << "at " << at;
  }
}

TEST_F(Relay, SpeaksRespWithARedisServer) {
  TempDir dir;
  const std::uint16_t port = free_port();
  // Debian's redis-tools holds the server: its redis-check-rdb runs as the server when started
  // under the name redis-server (the redis-server package adds only that link and a boot service).
  const auto server = dir.path() / "redis-server";
  std::filesystem::create_symlink("/usr/bin/redis-check-rdb", server);
  ChildServer redis({server.string(), "--port", std::to_string(port), "--bind", "127.0.0.1", "--save", "",
                     "--appendonly", "no", "--dir", dir.path().string()},
                    port);
  ASSERT_TRUE(redis.ready()) << "redis-server did not start";

  ASSERT_EQ(open(11, "127.0.0.1", port), kNull);
  ASSERT_EQ(relay.write(11, resp_command({"PING"})), kNull);
  ASSERT_TRUE(relay.events().wait_data(11, 7));
  EXPECT_EQ(text_of(relay.events().data(11)), "+PONG\r\n");

  const Bytes value_bytes = random_bytes(1 << 20, 2);
  const std::string value = text_of(value_bytes);
  write_in_pieces(relay, 11, resp_command({"SET", "big", value}), 60000);
  write_in_pieces(relay, 11, resp_command({"GET", "big"}), 60000);
  const std::string expected = "+PONG\r\n+OK\r\n$" + std::to_string(value.size()) + "\r\n" + value + "\r\n";
  ASSERT_TRUE(relay.events().wait_data(11, expected.size()));
  EXPECT_TRUE(text_of(relay.events().data(11)) == expected) << "the value came back changed";

  // Closing half-closes; Redis then ends the connection and the stream reports it.
  ASSERT_EQ(relay.close(11), kNull);
  ASSERT_TRUE(relay.events().wait_closed(11));
}

TEST_F(Relay, FetchesAMultiMegabyteFileFromAnHttpServer) {
  TempDir dir;
  const Bytes file = random_bytes(5 << 20, 3);
  {
    std::ofstream out(dir.path() / "big.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  const std::uint16_t port = free_port();
  ChildServer http({"/usr/bin/python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                    dir.path().string()},
                   port);
  ASSERT_TRUE(http.ready()) << "the HTTP server did not start";

  ASSERT_EQ(open(12, "127.0.0.1", port), kNull);
  ASSERT_EQ(relay.write(12, "GET /big.bin HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"), kNull);
  ASSERT_TRUE(relay.events().wait_closed(12));

  const Bytes response = relay.events().data(12);
  const std::string head_end = "\r\n\r\n";
  auto split = std::search(response.begin(), response.end(), head_end.begin(), head_end.end());
  ASSERT_NE(split, response.end());
  const std::string head(response.begin(), split);
  EXPECT_EQ(head.substr(0, 15), "HTTP/1.0 200 OK");
  EXPECT_NE(head.find("Content-Length: " + std::to_string(file.size())), std::string::npos);
  EXPECT_TRUE(Bytes(split + 4, response.end()) == file) << "the body came back changed";
  for (const auto& event : relay.events().of(12)) {
    if (event.at("kind") == "data") {
      EXPECT_LE(event.at("data").get<std::string>().size(), 20000u);
    }
  }
}

}  // namespace
}  // namespace relaytest
}  // namespace kiv::exitnode
