/*
 * Turns a host and port into a connected TCP socket. resolve answers a literal address directly
 * and sends names through getaddrinfo on a blocking thread, and connect_first walks the resulting
 * endpoints until one accepts. Failures come out as CommandError: the lookup carries its error
 * back as text in Lookup, and the connection loop keeps only the latest one.
 */
#include "exitnode/connect.hpp"

#include "host/command.hpp"
#include "host/descriptors.hpp"
#include "host/errors.hpp"
#include "host/runtime.hpp"

#include <asio/ip/address.hpp>
#include <asio/redirect_error.hpp>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

namespace kiv::exitnode {

using asio::ip::tcp;

void check_descriptor_room(std::size_t reserved) {
  // With 256 reserved, 256 free descriptors are refused and 257 are accepted.
  if (host::free_descriptors() <= reserved) {
    throw host::CommandError("too many open streams: the last " + std::to_string(reserved) +
                             " file descriptors are kept for the program's windows");
  }
}

std::optional<asio::ip::address> literal_address(std::string_view host) {
  if (host.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return asio::ip::address_v4(ntohl(v4.s_addr));
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    asio::ip::address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), v6.s6_addr, bytes.size());
    return asio::ip::address_v6(bytes);
  }
  return std::nullopt;
}

namespace {

struct Lookup {
  std::vector<tcp::endpoint> endpoints;
  std::optional<std::string> error;
};

// The port is not passed to getaddrinfo but put into each endpoint here. The result order is kept,
// and entries of other families or with a too short address are skipped.
Lookup system_lookup(const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type, and each would be
  // tried again.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  errno = 0;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  Lookup lookup;
  if (rc != 0) {
    // Only EAI_SYSTEM leaves its cause in errno; other codes have their own text.
    const std::string detail = rc == EAI_SYSTEM ? host::os_error_text(errno) : ::gai_strerror(rc);
    lookup.error = "failed to lookup address information: " + detail;
    return lookup;
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
  for (const addrinfo* ai = found; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      sockaddr_in sa;
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      lookup.endpoints.emplace_back(asio::ip::address_v4(ntohl(sa.sin_addr.s_addr)), port);
    } else if (ai->ai_family == AF_INET6 && ai->ai_addrlen >= sizeof(sockaddr_in6)) {
      sockaddr_in6 sa;
      std::memcpy(&sa, ai->ai_addr, sizeof sa);
      asio::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), sa.sin6_addr.s6_addr, bytes.size());
      // The scope id is kept because a link-local address such as fe80::1 is ambiguous without its
      // interface.
      lookup.endpoints.emplace_back(asio::ip::address_v6(bytes, sa.sin6_scope_id), port);
    }
  }
  return lookup;
}

// The system lookup blocks with no time limit: it runs off the worker pool.
host::Task<Lookup> lookup_off_pool(std::string host, std::uint16_t port) {
  return host::run_blocking([host = std::move(host), port]() {
    Lookup lookup;
    try {
      lookup = system_lookup(host, port);
    } catch (const std::exception& e) {
      // An exception becomes lookup text too, so resolve reports it as a CommandError like any
      // failed lookup.
      lookup.error = e.what();
    }
    return lookup;
  });
}

std::string error_text(const asio::error_code& ec) {
  if (ec.category() == asio::system_category()) return host::os_error_text(ec.value());
  return ec.message();
}

}  // namespace

host::Task<std::vector<tcp::endpoint>> resolve(std::string host, std::uint16_t port) {
  // C resolvers stop at the first NUL; refuse such a name rather than look up a shorter one.
  if (host.find('\0') != std::string::npos) throw host::CommandError("invalid host name: contains a NUL byte");
  if (auto address = literal_address(host)) co_return std::vector<tcp::endpoint>{tcp::endpoint(*address, port)};
  Lookup lookup = co_await lookup_off_pool(std::move(host), port);
  if (lookup.error) throw host::CommandError(*lookup.error);
  // The list may be empty; connect_first then reports that there was no address to try.
  co_return std::move(lookup.endpoints);
}

host::Task<tcp::socket> connect_first(std::vector<tcp::endpoint> endpoints) {
  auto executor = co_await host::this_executor();
  std::optional<std::string> last_error;
  for (const auto& endpoint : endpoints) {
    // Each attempt has its own socket, so a failed one is closed when its iteration ends.
    tcp::socket socket(executor);
    // Created close-on-exec in the same call, so no child started meanwhile inherits it.
    const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, endpoint.protocol().protocol());
    if (fd < 0) {
      last_error = host::os_error_text(errno);
      continue;
    }
    asio::error_code ec;
    // The socket owns fd only once assign succeeds; until then it must be closed by hand.
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
      ::close(fd);
      last_error = error_text(ec);
      continue;
    }
    // The error goes into ec instead of being thrown, so a refused address leads on to the next
    // one.
    co_await socket.async_connect(endpoint, asio::redirect_error(host::use_task, ec));
    if (!ec) co_return socket;
    last_error = error_text(ec);
  }
  // Every failed attempt sets last_error, so the fallback text appears only for an empty list.
  throw host::CommandError(last_error.value_or("could not resolve to any address"));
}

}  // namespace kiv::exitnode
