#include "server_setup/process_tree.hpp"

#include "host/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <charconv>
#include <map>
#include <set>
#include <string>
#include <utility>

namespace kiv::server_setup {
namespace {

// A process can fork faster than we look only so many times: after this many searches that each
// found new processes, what was found is ended all the same.
constexpr int kMostSearches = 32;

template <class T>
bool parse_number(std::string_view text, T& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<ProcessEntry> read_entry(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return parse_process_stat(std::string_view(buffer, static_cast<std::size_t>(n)));
}

int send_signal(int pidfd, int signal) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// The process that `entry` describes, held by a pidfd so that its id cannot name another process
// while we signal it; empty when it is no longer that process with that parent.
host::Fd hold(const ProcessEntry& entry) {
  host::Fd pidfd = host::open_pidfd(entry.pid);
  if (!pidfd) return {};  // ended already
  // The id may have been given to a new process since the table was read: what the pidfd holds
  // is only trusted when the entry read now, after it was opened, is still the same.
  if (read_entry(entry.pid) != entry) return {};
  return pidfd;
}

}  // namespace

std::optional<ProcessEntry> parse_process_stat(std::string_view stat) {
  // "pid (name) state ppid ...": the name may hold anything, parentheses and blanks too, so the
  // fields are counted after its last ')'.
  const std::size_t open = stat.find(" (");
  const std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  ProcessEntry entry;
  if (!parse_number(stat.substr(0, open), entry.pid) || entry.pid <= 0) return std::nullopt;
  // After the name: state (field 3), ppid (4), ..., starttime (22).
  constexpr int kParentField = 4, kStartTimeField = 22;
  std::string_view rest = stat.substr(close + 1);
  bool parent = false, start_time = false;
  for (int field = 3; field <= kStartTimeField; ++field) {
    const std::size_t begin = rest.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(begin);
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    const std::string_view value = rest.substr(0, end);
    rest.remove_prefix(end);
    if (field == kParentField) parent = parse_number(value, entry.parent);
    if (field == kStartTimeField) start_time = parse_number(value, entry.start_time);
  }
  if (!parent || !start_time) return std::nullopt;
  return entry;
}

std::vector<ProcessEntry> read_process_table() {
  std::vector<ProcessEntry> table;
  DIR* proc = ::opendir("/proc");
  if (!proc) return table;
  while (const dirent* item = ::readdir(proc)) {
    pid_t pid = 0;
    if (!parse_number(std::string_view(item->d_name), pid) || pid <= 0) continue;
    if (auto entry = read_entry(pid)) table.push_back(*entry);
  }
  ::closedir(proc);
  return table;
}

std::vector<ProcessEntry> descendants(const std::vector<ProcessEntry>& table, pid_t root) {
  std::multimap<pid_t, const ProcessEntry*> children;
  for (const auto& entry : table) children.emplace(entry.parent, &entry);
  std::vector<ProcessEntry> found;
  // A table read in pieces can hold two processes that name each other as parent: each process
  // is taken once, and `root` never.
  std::set<pid_t> seen{root};
  std::vector<pid_t> parents{root};
  for (std::size_t next = 0; next < parents.size(); ++next) {
    const auto [first, last] = children.equal_range(parents[next]);
    for (auto it = first; it != last; ++it) {
      if (!seen.insert(it->second->pid).second) continue;
      found.push_back(*it->second);
      parents.push_back(it->second->pid);
    }
  }
  return found;
}

void kill_descendants(pid_t root, int root_pidfd) {
  // Once the installer has been collected its id may name another process; before that it
  // names the installer, and its group, and nothing else.
  if (root_pidfd < 0 || send_signal(root_pidfd, SIGSTOP) != 0) return;
  ::kill(-root, SIGSTOP);
  std::vector<host::Fd> held;
  std::set<std::pair<pid_t, std::uint64_t>> known;
  for (int search = 0; search < kMostSearches; ++search) {
    bool found_new = false;
    for (const auto& entry : descendants(read_process_table(), root)) {
      if (known.contains({entry.pid, entry.start_time})) continue;
      host::Fd process = hold(entry);
      if (!process) continue;
      // Stopped, it starts nothing more; children it started meanwhile are found by the next
      // search.
      send_signal(process.get(), SIGSTOP);
      known.insert({entry.pid, entry.start_time});
      held.push_back(std::move(process));
      found_new = true;
    }
    if (!found_new) break;
  }
  for (const auto& process : held) send_signal(process.get(), SIGKILL);
}

}  // namespace kiv::server_setup
