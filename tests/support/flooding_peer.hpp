// A TCP peer on 127.0.0.1 that floods whoever connects: it accepts connections one after another
// and sends pseudo-random bytes into each as fast as the connection takes them, until it has
// sent `total` bytes (then it closes the connection) or the connection fails.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kiv::test {

// FNV-1a, 32 bits: cheap to compute on both sides of a stream, in a page too.
struct Fnv1a {
  std::uint32_t value = 0x811c9dc5u;
  void add(const std::uint8_t* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
      value ^= bytes[i];
      value *= 16777619u;
    }
  }
};

class FloodingPeer {
 public:
  static constexpr std::size_t kForever = std::numeric_limits<std::size_t>::max();

  // `send_buffer`, when given, fixes the connections' send buffer, so what the peer has handed
  // to the kernel is known within that much.
  explicit FloodingPeer(std::size_t total = kForever, int send_buffer = 0) : total_(total) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (send_buffer > 0) ::setsockopt(listener_, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(listener_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~FloodingPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }
  FloodingPeer(const FloodingPeer&) = delete;
  FloodingPeer& operator=(const FloodingPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Of the latest connection: bytes handed to the kernel, its send buffer, the hash of its bytes.
  std::size_t sent() const { return sent_; }
  std::size_t send_buffer() const { return send_buffer_; }
  std::uint32_t hash() const { return hash_; }

 private:
  void run() {
    std::mt19937 rng(7);
    std::vector<std::uint8_t> piece(64 << 10);
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      int buffer = 0;
      socklen_t length = sizeof buffer;
      ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, &length);
      send_buffer_ = static_cast<std::size_t>(buffer);
      sent_ = 0;
      Fnv1a hash;
      bool failed = false;
      while (!failed && sent_ < total_) {
        const std::size_t size = std::min(piece.size(), total_ - sent_);
        for (std::size_t i = 0; i < size; ++i) piece[i] = static_cast<std::uint8_t>(rng());
        hash.add(piece.data(), size);
        hash_ = hash.value;
        for (std::size_t done = 0; done < size;) {
          const ssize_t n = ::send(fd, piece.data() + done, size - done, MSG_NOSIGNAL);
          if (n <= 0) {
            failed = true;
            break;
          }
          done += static_cast<std::size_t>(n);
          sent_ += static_cast<std::size_t>(n);
        }
      }
      ::close(fd);
    }
  }

  const std::size_t total_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<std::size_t> sent_{0};
  std::atomic<std::size_t> send_buffer_{0};
  std::atomic<std::uint32_t> hash_{Fnv1a{}.value};
};

}  // namespace kiv::test
