// What the relay tests share: a headless application with the relay plugin and a tap on its
// events, a blocking loopback peer, and real servers started as child processes.
#pragma once

#include "exitnode/base64.hpp"
#include "exitnode/exitnode.hpp"
#include "host/app.hpp"
#include "host/process.hpp"
#include "support/temp_files.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kiv::exitnode::relaytest {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using host::Json;
using ::kiv::test::wait_until;

// Generous: only a broken relay ever waits this long.
inline constexpr auto kDeadline = 30s;

inline Bytes bytes_of(std::string_view text) { return {text.begin(), text.end()}; }
inline std::string text_of(const Bytes& bytes) { return {bytes.begin(), bytes.end()}; }
inline std::string b64(std::string_view text) { return base64_encode(bytes_of(text)); }

// One answer to a command: ok and the JSON text of the result, or the error text.
struct Answer {
  bool ok = false;
  std::string body;
  bool operator==(const Answer&) const = default;
  friend void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok: " : "error: ") << a.body; }
};

// Every "exitnode://event" the application emits, as the text it was emitted with.
class EventLog {
 public:
  void add(std::string payload) {
    {
      std::lock_guard lock(mutex_);
      payloads_.push_back(std::move(payload));
      ++version_;
    }
    changed_.notify_all();
  }

  std::vector<std::string> texts() const {
    std::lock_guard lock(mutex_);
    return payloads_;
  }

  // The events of one stream, parsed.
  std::vector<Json> of(StreamId stream) const {
    std::vector<Json> out;
    for (const auto& text : texts()) {
      Json event = Json::parse(text);
      if (event.at("stream") == stream) out.push_back(std::move(event));
    }
    return out;
  }

  Bytes data(StreamId stream) const {
    Bytes joined;
    for (const auto& event : of(stream)) {
      if (event.at("kind") != "data") continue;
      auto decoded = base64_decode(event.at("data").get<std::string>());
      auto& bytes = decoded.value();
      joined.insert(joined.end(), bytes.begin(), bytes.end());
    }
    return joined;
  }

  std::size_t closed(StreamId stream) const {
    std::size_t count = 0;
    for (const auto& event : of(stream)) count += event.at("kind") == "closed";
    return count;
  }

  // Waits until `done` holds; false at the deadline. `done` reads the log, so it runs unlocked
  // and the wait goes by the version it saw.
  bool wait_for(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    for (;;) {
      std::uint64_t seen;
      {
        std::lock_guard lock(mutex_);
        seen = version_;
      }
      if (done()) return true;
      std::unique_lock lock(mutex_);
      if (!changed_.wait_until(lock, until, [&] { return version_ != seen; })) return done();
    }
  }

  bool wait_data(StreamId stream, std::size_t size) {
    return wait_for([&] { return data(stream).size() >= size; });
  }
  bool wait_closed(StreamId stream, std::size_t count = 1) {
    return wait_for([&] { return closed(stream) >= count; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> payloads_;
  std::uint64_t version_ = 0;
};

// A headless application carrying the relay, with ExitState created as the shell does.
class RelayApp {
 public:
  explicit RelayApp(Limits limits = {}) : limits_(limits) {
    auto built = host::AppBuilder().plugin(plugin(limits)).build_headless(host::HostContext{});
    if (!built) throw std::runtime_error("headless app: " + built.error().message);
    app_ = std::move(*built);
    app_->handle().state().manage<ExitState>();
    app_->handle().add_event_tap([log = events_](std::string_view event, const std::string& payload) {
      if (event == kEventName) log->add(payload);
    });
  }

  // Sends a call without waiting for its answer, as a page that does not await it. Calls reach
  // the plugin in the order they are sent. `answered`, when given, runs with the answer.
  std::future<Answer> send(const std::string& command, Json args, std::function<void(const Answer&)> answered = {}) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    app_->invoke("plugin:kiv-exitnode|" + command, std::move(args), "main", host::CallOrigin::local(host::kPageOrigin),
                 [promise, answered = std::move(answered)](bool ok, std::string body) {
                   Answer got{ok, std::move(body)};
                   if (answered) answered(got);
                   promise->set_value(std::move(got));
                 });
    return answer;
  }

  Answer call(const std::string& command, Json args) {
    auto answer = send(command, std::move(args));
    if (answer.wait_for(kDeadline) != std::future_status::ready) return {false, "no answer in time"};
    return answer.get();
  }

  Answer open(StreamId stream, const std::string& host, std::uint16_t port) {
    return call("exit_open", {{"stream", stream}, {"host", host}, {"port", port}});
  }
  Answer write(StreamId stream, std::string_view text) {
    return call("exit_write", {{"stream", stream}, {"data", b64(text)}});
  }
  Answer close(StreamId stream) { return call("exit_close", {{"stream", stream}}); }
  Answer reset() { return call("exit_reset", Json::object()); }

  EventLog& events() { return *events_; }
  ExitState& state() { return app_->handle().state<ExitState>(); }
  host::AppHost handle() { return app_->handle(); }
  const Limits& limits() const { return limits_; }

 private:
  Limits limits_;
  std::shared_ptr<EventLog> events_ = std::make_shared<EventLog>();
  std::unique_ptr<host::App> app_;
};

// ---- Loopback sockets with deadlines -----------------------------------------------------

inline sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

inline std::uint16_t local_port(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// A port on 127.0.0.1 on which nothing listens (it was free a moment ago).
inline std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback(0);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  std::uint16_t port = local_port(fd);
  ::close(fd);
  return port;
}

inline bool wait_readable(
    int fd, std::chrono::milliseconds timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline)) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
}

// One accepted connection, read and written with blocking calls bounded by the deadline.
class Conn {
 public:
  explicit Conn(int fd = -1) : fd_(fd) {}
  Conn(Conn&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Conn& operator=(Conn&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Conn() { close(); }
  explicit operator bool() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  void send(std::string_view text) const { send(bytes_of(text)); }
  void send(const Bytes& bytes) const {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "peer send failed";
      sent += static_cast<std::size_t>(n);
    }
  }
  // Reads exactly `size` bytes, or fewer when the other side ends first or the deadline passes.
  Bytes read(std::size_t size) const {
    Bytes out(size);
    std::size_t got = 0;
    while (got < size && wait_readable(fd_)) {
      ssize_t n = ::recv(fd_, out.data() + got, size - got, 0);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
  }
  // Everything until the other side ends its sending direction; nothing when it does not.
  std::optional<Bytes> read_to_end() const {
    Bytes out;
    char buffer[65536];
    while (wait_readable(fd_)) {
      ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n == 0) return out;
      if (n < 0) return std::nullopt;
      out.insert(out.end(), buffer, buffer + n);
    }
    return std::nullopt;
  }
  void shutdown_write() const { ::shutdown(fd_, SHUT_WR); }
  // Closes so that the other side gets a reset instead of an orderly end.
  void reset() {
    linger hard{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    close();
  }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// A listening socket on 127.0.0.1.
class Listener {
 public:
  // `receive_buffer`, when given, fixes the accepted sockets' receive buffer (no autotuning).
  explicit Listener(int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    auto address = loopback(0);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = local_port(fd_);
  }
  ~Listener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  Conn accept() const {
    if (!wait_readable(fd_)) return Conn();
    return Conn(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

inline bool can_connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  auto address = loopback(port);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// How many of this process's sockets are connected to `port` on 127.0.0.1: the relay's streams
// to a listener of the test.
inline std::size_t sockets_connected_to(std::uint16_t port) {
  std::size_t found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) continue;
    if (address.sin_family == AF_INET && ntohs(address.sin_port) == port) ++found;
  }
  return found;
}

// ---- Real servers as child processes -----------------------------------------------------

// A program run in the background until the object goes (then killed); output discarded.
class ChildServer {
 public:
  ChildServer(std::vector<std::string> argv, std::uint16_t port) : port_(port) {
    host::SpawnOptions options;
    options.program = argv.at(0);
    options.args.assign(argv.begin() + 1, argv.end());
    options.out = host::Stdio::Null;
    options.err = host::Stdio::Null;
    options.kill_on_drop = true;
    auto started = host::ChildProcess::spawn(options);
    if (!started) throw std::runtime_error("cannot start " + argv[0] + ": " + started.error().message);
    process_ = std::move(*started);
  }
  // Polls until the server accepts connections or has exited.
  bool ready() {
    auto until = std::chrono::steady_clock::now() + kDeadline;
    while (std::chrono::steady_clock::now() < until) {
      if (can_connect(port_)) return true;
      if (process_->try_wait()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  std::uint16_t port() const { return port_; }

 private:
  std::unique_ptr<host::ChildProcess> process_;
  std::uint16_t port_;
};

using test::TempDir;

}  // namespace kiv::exitnode::relaytest
