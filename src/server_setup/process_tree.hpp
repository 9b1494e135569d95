// The processes that an installer started, found through /proc by their parent links, so that a
// cancel ends those that left its process group as well.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace kiv::server_setup {

// One line of the system's process table.
struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  // When the process started, in clock ticks after boot: tells a process from a later one that
  // was given the same id.
  std::uint64_t start_time = 0;
  bool operator==(const ProcessEntry&) const = default;
};

// The entry in the text of /proc/<pid>/stat; nothing when the text is not such a line.
std::optional<ProcessEntry> parse_process_stat(std::string_view stat);

// Every process that /proc lists now (one that ends while it is read may be left out).
std::vector<ProcessEntry> read_process_table();

// The processes of `table` descended from `root`: its children, their children and so on,
// parents before their children, `root` itself not among them. A process whose parent ended
// before the table was taken has a new parent and is not found.
std::vector<ProcessEntry> descendants(const std::vector<ProcessEntry>& table, pid_t root);

// Ends with SIGKILL every process descended from `root` now, those that left its process group
// included. `root` is the installer, held by `root_pidfd` and not collected yet, and it leads its
// process group; it is stopped with its group but not ended: that is the caller's. Each found
// process is stopped as well before the next search, so none can start one that escapes it; and
// each is held by a pidfd and checked again before it is signalled, so a process that was given
// a reused id is left alone. Nothing is done once `root` has been collected.
void kill_descendants(pid_t root, int root_pidfd);

}  // namespace kiv::server_setup
