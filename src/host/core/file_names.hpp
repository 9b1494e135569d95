// Names for downloaded files: what a page suggests, made safe as one file name in the Downloads
// folder and short enough for its file system. Plain functions, tested without a web view.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace kiv::host {

// The engine writes a download to "<name>.wkdownload" and renames it when done, so a name must
// leave room for that ending within the file system's limit on one name.
inline constexpr std::string_view kPartialDownloadSuffix = ".wkdownload";

// The last path element of `suggested`, without control characters, leading dots and spaces,
// and trailing spaces ("download" when nothing is left), cut at a character boundary to at
// most `max_bytes` bytes, keeping its extension.
std::string safe_file_name(std::string_view suggested, std::size_t max_bytes);

// `name` with " (n)" before its extension, cut like safe_file_name to fit `max_bytes`.
std::string numbered_file_name(std::string_view name, unsigned long long n, std::size_t max_bytes);

// How long a download's name may be in `dir`: the file system's limit on one name, less room
// for the engine's ending.
std::size_t download_name_limit(const std::filesystem::path& dir);

}  // namespace kiv::host
