// Unpacking a release archive (a gzip-compressed tar) into a fresh folder, taking only what an
// install tree may hold.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "base/result.hpp"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

namespace kiv::host {

struct UnpackLimits {
  std::uint64_t max_bytes = 0;  // the file contents together
  std::size_t max_entries = 0;  // entries in the archive
};

// Unpacks `archive` into the empty folder `into`: folders, regular files and symbolic links,
// each at a plain relative path (no absolute path, no ".." step), none written through a link,
// every link leading to a place inside `into`. Refused: any other kind (FIFO, device, socket,
// hard link), a set-user-id or set-group-id bit, an entry twice, and anything past the limits.
// Group and others never get write access; folders stay the owner's to change and remove.
// Fails with the reason; what was written by then stays for the caller to remove.
Result<> unpack_release(const std::filesystem::path& archive, const std::filesystem::path& into,
                        const UnpackLimits& limits);

}  // namespace kiv::host
