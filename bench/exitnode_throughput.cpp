// Relay throughput and the cost of many open streams, through a headless application.
//
//   bench_exitnode_throughput [megabytes=256] [streams=1000]
//
// 1. A loopback peer sends `megabytes` MiB as fast as it can into one relayed stream; every read
//    becomes an "exitnode://event" whose text an event tap sees. Printed: payload MB/s through
//    emit, next to a bare loop on the same machine that reads the same amount from a socket and
//    Base64-encodes each read into the same event text (the relay's floor).
// 2. `streams` streams are opened to one listener and held; resident memory is printed after
//    opening, after a round of traffic on every stream, and after a second round (steady memory
//    means the two rounds cost the same).

#include "exitnode/base64.hpp"
#include "exitnode/exitnode.hpp"
#include "host/app.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace kiv;
using Clock = std::chrono::steady_clock;

namespace {

// The port is left at zero, so the kernel picks a free one, and the caller learns it through
// `port`. The caller owns the returned descriptor. A failed bind or listen ends the process, so
// callers don't check for errors.
int listen_loopback(std::uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4096) != 0) {
    std::perror("listen");
    std::exit(1);
  }
  // Only after bind is the chosen port known, and it comes back in network byte order.
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  return fd;
}

int connect_loopback(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

// Sends `total` bytes by repeating `block`. After a partial send the next one starts again at the
// front of the block, so only the byte count is dependable, not the pattern. MSG_NOSIGNAL makes a
// closed peer an error return instead of a SIGPIPE that would kill the process. On an error it
// returns early without telling the caller.
void send_all(int fd, const std::vector<std::uint8_t>& block, std::size_t total) {
  std::size_t sent = 0;
  while (sent < total) {
    std::size_t want = std::min(block.size(), total - sent);
    ssize_t n = ::send(fd, block.data(), want, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The prefix is 6 characters long. strtol skips the blanks after it and stops at the unit. A
    // result of -1 means the field was not found.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// Totals shared between the event tap, which adds to them, and the benchmark, which waits on them.
// `mutex` guards all three numbers.
struct Counter {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t payload = 0, events = 0, closed = 0;

  // `done` runs with the mutex held, so it may read the totals but must not lock the mutex itself.
  // There is no timeout: a condition that never comes true blocks for good.
  void wait(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    changed.wait(lock, done);
  }
};

// Payload bytes of a data event, from the length of its Base64 text.
std::size_t payload_of(const std::string& text) {
  auto start = text.find(R"("data":")");
  if (start == std::string::npos) return 0;
  // Skips the 8 characters of the marker just found, which leaves `start` on the first Base64
  // character.
  start += 8;
  auto end = text.find('"', start);
  std::size_t chars = end - start;
  std::size_t pad = 0;
  if (chars >= 1 && text[end - 1] == '=') ++pad;
  if (chars >= 2 && text[end - 2] == '=') ++pad;
  // Every 4 characters stand for 3 bytes, less one byte for each padding sign. For 1000 bytes the
  // text has 1336 characters ending in two signs: 1336 / 4 * 3 - 2 = 1000.
  return chars / 4 * 3 - pad;
}

// A headless application with the relay plugin, plus the totals its event tap collects. The tap
// captures `this`, so the object has to stay at one address.
struct Bench {
  std::unique_ptr<host::App> app;
  Counter counter;

  Bench() {
    auto built = host::AppBuilder().plugin(exitnode::plugin()).build_headless(host::HostContext{});
    if (!built) {
      std::fprintf(stderr, "headless app: %s\n", built.error().message.c_str());
      std::exit(1);
    }
    app = std::move(*built);
    app->handle().state().manage<exitnode::ExitState>();
    app->handle().add_event_tap([this](std::string_view, const std::string& payload) {
      std::size_t bytes = payload_of(payload);
      bool closed = payload.find(R"("kind":"closed")") != std::string::npos;
      {
        // The inner scope releases the mutex before the notification, so a woken waiter can take
        // it at once. An event that isn't a closing one counts in `events` even if it carries no
        // data.
        std::lock_guard lock(counter.mutex);
        counter.payload += bytes;
        counter.events += !closed;
        counter.closed += closed;
      }
      counter.changed.notify_all();
    });
  }

  // Turns the asynchronous invoke into a blocking call. The callback refers to the local promise,
  // which works because get() keeps this frame alive until the answer arrives. A failure comes
  // back as text starting with "error: ", so callers compare the result with the expected body.
  std::string call(const std::string& command, host::Json args) {
    std::promise<std::string> promise;
    auto answer = promise.get_future();
    app->invoke("plugin:kiv-exitnode|" + command, std::move(args), "main", host::CallOrigin::local(host::kPageOrigin),
                [&promise](bool ok, std::string body) { promise.set_value((ok ? "" : "error: ") + body); });
    return answer.get();
  }
};

double mb_per_s(std::size_t bytes, Clock::duration elapsed) {
  // Divides by 1 << 20, so 268435456 bytes in 2 seconds give 128.
  return static_cast<double>(bytes) / (1 << 20) / std::chrono::duration<double>(elapsed).count();
}

void throughput(Bench& bench, std::size_t megabytes) {
  const std::size_t total = megabytes << 20;
  std::vector<std::uint8_t> block(1 << 16);
  // 131 is odd, so the low byte runs through all 256 values before it repeats, and the Base64 text
  // is varied.
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>(i * 131);

  // The floor: one socket read into a 15000-byte buffer, encoded into the event text, per read.
  double bare = 0;
  {
    std::uint16_t port = 0;
    int listener = listen_loopback(&port);
    std::thread peer([&] {
      int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      // Closing the socket after the last byte is what ends the reading loop below, where recv
      // then returns 0.
      send_all(fd, block, total);
      ::close(fd);
    });
    int fd = connect_loopback(port);
    std::vector<std::uint8_t> buffer(exitnode::kReadBufferSize);
    std::size_t got = 0, sink = 0;
    auto start = Clock::now();
    for (;;) {
      ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
      // The text sizes are summed and printed later, so the encoding has a visible result and
      // can't be dropped as unused work.
      sink += exitnode::data_event_json(1, std::span(buffer.data(), static_cast<std::size_t>(n))).size();
    }
    // The clock is read before the join and the closes, which keeps the teardown out of the
    // figure.
    bare = mb_per_s(got, Clock::now() - start);
    peer.join();
    ::close(fd);
    ::close(listener);
    std::printf("bare loop: %zu MiB read, %zu MiB of event text\n", got >> 20, sink >> 20);
  }

  std::uint16_t port = 0;
  int listener = listen_loopback(&port);
  std::promise<int> accepted;
  // Accepting on a second thread leaves this one free to wait for the answer of exit_open. The
  // promise carries the accepted descriptor back.
  std::thread accepter([&] { accepted.set_value(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)); });
  std::string answer = bench.call("exit_open", {{"stream", 1}, {"host", "127.0.0.1"}, {"port", port}});
  if (answer != "null") {
    std::fprintf(stderr, "exit_open: %s\n", answer.c_str());
    std::exit(1);
  }
  int fd = accepted.get_future().get();
  accepter.join();

  auto start = Clock::now();
  send_all(fd, block, total);
  ::close(fd);
  // send_all returns once the kernel has taken the bytes, which may be well before the relay has
  // read them. Waiting for the closed event includes that remaining work in the time. The test for
  // at least 1 relies on no stream having closed on this Bench before.
  bench.counter.wait([&] { return bench.counter.closed >= 1; });
  auto elapsed = Clock::now() - start;
  ::close(listener);

  std::printf("relay: %zu MiB in %zu events, %.1f MB/s payload through emit\n", bench.counter.payload >> 20,
              bench.counter.events, mb_per_s(bench.counter.payload, elapsed));
  std::printf("bare socket read + event text, same amount: %.1f MB/s (relay at %.2f of it)\n", bare,
              mb_per_s(bench.counter.payload, elapsed) / bare);
}

void many_streams(Bench& bench, std::size_t streams) {
  std::uint16_t port = 0;
  int listener = listen_loopback(&port);
  std::vector<int> peers;
  // Only this thread touches `peers` until the join below; the rounds read it afterwards.
  std::thread accepter([&] {
    for (std::size_t i = 0; i < streams; ++i) peers.push_back(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  });

  const long before = rss_kib();
  std::vector<std::future<std::string>> opening;
  for (std::size_t i = 0; i < streams; ++i) {
    // Many calls are outstanding at once, so each callback shares ownership of its promise, which
    // would otherwise end with the loop iteration. Stream numbers start at 1000, clear of the
    // number 1 used by the throughput run.
    auto promise = std::make_shared<std::promise<std::string>>();
    opening.push_back(promise->get_future());
    bench.app->invoke("plugin:kiv-exitnode|exit_open", {{"stream", 1000 + i}, {"host", "127.0.0.1"}, {"port", port}},
                      "main", host::CallOrigin::local(host::kPageOrigin),
                      [promise](bool ok, std::string body) { promise->set_value((ok ? "" : "error: ") + body); });
  }
  for (auto& answer : opening) {
    auto text = answer.get();
    if (text != "null") {
      std::fprintf(stderr, "exit_open: %s\n", text.c_str());
      std::exit(1);
    }
  }
  // Both ends of every stream exist after this, so the next memory reading covers them all.
  accepter.join();
  const long opened = rss_kib();

  // Moves 1000 bytes each way on every stream, waits until both directions have arrived, and
  // returns the resident memory.
  auto round = [&] {
    std::size_t target;
    {
      std::lock_guard lock(bench.counter.mutex);
      // The target is relative to the current total and is taken before anything is sent. With
      // 1000 streams it lies 1000000 bytes higher, whatever earlier runs added.
      target = bench.counter.payload + streams * 1000;
    }
    std::vector<std::uint8_t> kilobyte(1000, 'x');
    for (int fd : peers) send_all(fd, kilobyte, kilobyte.size());
    for (std::size_t i = 0; i < streams; ++i) {
      bench.call("exit_write", {{"stream", 1000 + i}, {"data", exitnode::base64_encode(kilobyte)}});
    }
    std::vector<std::uint8_t> sink(1000);
    for (int fd : peers) {
      std::size_t got = 0;
      while (got < sink.size()) {
        // Each read overwrites the start of `sink`; only the count matters. The shrinking limit
        // keeps a read within this round's 1000 bytes.
        ssize_t n = ::recv(fd, sink.data(), sink.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
      }
    }
    bench.counter.wait([&] { return bench.counter.payload >= target; });
    return rss_kib();
  };
  const long first = round();
  const long second = round();

  std::printf(
      "%zu streams: RSS %ld KiB before, %ld after opening (%.1f KiB a stream), %ld after one round of 1 kB "
      "each way, %ld after a second\n",
      streams, before, opened, static_cast<double>(opened - before) / static_cast<double>(streams), first, second);

  bench.call("exit_reset", host::Json::object());
  // The total already includes the throughput stream, so the wait below asks for `streams` more
  // closings instead of an absolute number.
  const std::size_t closed_before = bench.counter.closed;
  for (int fd : peers) ::close(fd);
  bench.counter.wait([&] { return bench.counter.closed >= closed_before + streams; });
  ::close(listener);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  const std::size_t streams = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1000;
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  // Each held stream needs a descriptor at both ends, and both ends are in this process: 1000
  // streams take at least 2000. The soft limit is therefore raised to the hard one.
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);

  Bench bench;
  // This has to run first, because its wait and its printed totals assume counters that start at
  // zero.
  throughput(bench, megabytes);
  many_streams(bench, streams);
  return 0;
}
