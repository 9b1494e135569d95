// The updater service: checks the signed release feed, downloads a release with progress
// events to the calling page, and replaces the installed tree with it.
//
// Commands (plugin "updater"):
//   check                  {headers?: {name: value}, timeout?: ms}
//                          → null, or {id, version, currentVersion, date, notes}
//   download               {id, headers?: {name: value}}  → null once downloaded and verified
//   install                {id}                           → null once the new tree is in place
//   download_and_install   {id, headers?: {name: value}}  → null
// Progress of a download goes to the calling window as the event "updater://download":
//   {"event": "Started", "data": {"contentLength": n | null}}
//   {"event": "Progress", "data": {"chunkLength": n}}
//   {"event": "Finished"}
// The page restarts into the new version with plugin:process|restart.
#pragma once

#include "host/app.hpp"

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::host {

inline constexpr const char* kUpdaterDownloadEvent = "updater://download";

struct UpdaterLimits {
  // The feed request when the page gives no timeout of its own (no answer for this long).
  std::chrono::milliseconds check_timeout{30'000};
  // A download gives up when no byte arrives for this long.
  std::chrono::seconds download_idle_timeout{60};
  std::size_t max_feed_bytes = 1u << 20;
  std::uint64_t max_release_bytes = 1ull << 30;
  int max_redirects = 5;
  // A download is read, stored and reported in chunks of at most this size.
  std::size_t chunk_bytes = 64u * 1024u;
  // What an archive may unpack to. A release (programs, a library, icons) unpacks to about
  // three times its gzip size, so four times the largest download leaves room for any real
  // release while a hostile one stops long before it fills the disk. A release holds a few
  // dozen entries; the entry bound keeps a hostile one from using up the file system's inodes.
  std::uint64_t max_unpacked_bytes = 4 * max_release_bytes;
  std::size_t max_unpacked_entries = 10'000;
};

// Orders two version texts by semantic-version precedence; nothing when either is not a
// version.
using VersionOrder = std::function<std::optional<std::strong_ordering>(std::string_view, std::string_view)>;

struct UpdaterOptions {
  VersionOrder compare_versions;
  // The program's name as its releases are signed ("kiv-desktop"): a release's signed comment
  // must name it, the feed's version and this platform.
  std::string package_name;
  UpdaterLimits limits;
  // The platform as the feed names it ("linux") and the processor architecture; empty: this
  // machine's (uname).
  std::string target = "linux";
  std::string arch;
  // The running program's file; unset: /proc/self/exe, read when the plugin is made.
  std::optional<std::filesystem::path> executable;
  // The CA certificates (PEM) that TLS peers must chain to; unset: the system's.
  std::optional<std::filesystem::path> tls_ca_file;
  // Where progress events go; unset: to the calling window through the event bus.
  std::function<void(AppHost&, const std::string& window_label, const Json& payload)> emit;
};

// The feed's endpoints and the update key are read from the host context
// (`updater_endpoints`, `updater_pubkey`).
CommandPlugin updater_plugin(UpdaterOptions options);

}  // namespace kiv::host
