/*
 * Measures how many file descriptors the process has open and how many its soft limit still
 * allows, and can raise that limit to the hard one.
 */
#include "host/descriptors.hpp"

#include <dirent.h>
#include <sys/resource.h>

#include <cstring>
#include <limits>

namespace kiv::host {

namespace {
std::size_t as_count(rlim_t value) {
  if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(value);
}
}  // namespace

std::size_t descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::size_t>::max();
  return as_count(limit.rlim_cur);
}

std::size_t open_descriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  // Failing to open the listing is most likely for want of a descriptor: count them all as used.
  if (!dir) return descriptor_limit();
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) ++count;
  }
  ::closedir(dir);
  // With 0, 1 and 2 open, the listing holds four numbers, the fourth taken by opendir itself, so
  // the result is 3.
  return count > 0 ? count - 1 : 0;  // less the directory's own
}

std::size_t free_descriptors() {
  const std::size_t limit = descriptor_limit();
  const std::size_t open = open_descriptors();
  // The limit can be lower than what is already open; the unsigned difference would then wrap, so
  // 0 is returned.
  return open < limit ? limit - open : 0;
}

std::size_t raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return descriptor_limit();
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  // Reads the limit back, so the caller gets the one in force whether or not the raise succeeded.
  return descriptor_limit();
}

}  // namespace kiv::host
