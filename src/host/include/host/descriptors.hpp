// This process's file descriptors: how many it may open and how many are open.
#pragma once

#include <cstddef>

namespace kiv::host {

// A new window, with the process behind its page, takes a dozen descriptors; one is refused when
// fewer than this are free.
inline constexpr std::size_t kDescriptorsForAWindow = 64;

// The soft limit on open descriptors (a very large number when there is none).
std::size_t descriptor_limit();
// How many descriptors are open now (the limit when they cannot be counted).
std::size_t open_descriptors();
// How many more could be opened now.
std::size_t free_descriptors();
// Raises the soft limit to the hard one, so the process gets every descriptor it is allowed;
// returns the soft limit in force afterwards.
std::size_t raise_descriptor_limit();

}  // namespace kiv::host
