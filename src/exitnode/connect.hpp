// Reaching a host: name resolution off the worker pool and connection to each address in turn.
#pragma once

#include "host/runtime.hpp"

#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::exitnode {

// Refuses a new connection (CommandError) when it would leave `reserved` descriptors or fewer
// for the rest of the program.
void check_descriptor_room(std::size_t reserved);

// A literal IPv4 address in dotted form, or an IPv6 address written without brackets; anything
// else (a bracketed address included) is a name for the resolver.
std::optional<asio::ip::address> literal_address(std::string_view host);

// The addresses to try for `host` and `port`, in the resolver's order. A literal gives itself
// without a lookup; names are looked up (every address family, stream sockets) on a thread
// where blocking is fine. Throws CommandError with the lookup's text; a host holding a NUL byte
// is refused before any lookup.
host::Task<std::vector<asio::ip::tcp::endpoint>> resolve(std::string host, std::uint16_t port);

// Connects to each endpoint in order, the first success winning; the socket is created
// close-on-exec. Throws CommandError with the last failure's text, or "could not resolve to any
// address" when there is none to try.
host::Task<asio::ip::tcp::socket> connect_first(std::vector<asio::ip::tcp::endpoint> endpoints);

}  // namespace kiv::exitnode
