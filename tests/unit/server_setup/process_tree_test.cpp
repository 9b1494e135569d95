// Finding what an installer started: the lines of /proc/<pid>/stat, and the walk down the
// parent links of a process table.
#include "server_setup/process_tree.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <string>

namespace kiv::server_setup {

void PrintTo(const ProcessEntry& e, std::ostream* os) {
  *os << "{pid " << e.pid << ", parent " << e.parent << ", start " << e.start_time << "}";
}

namespace {

// A stat line with the given name, parent and start time, the other fields as the system
// writes them.
std::string stat_line(pid_t pid, const std::string& name, pid_t parent, const std::string& start_time) {
  return std::to_string(pid) + " (" + name + ") S " + std::to_string(parent) +
         " 4242 4242 0 -1 4194304 120 0 0 0 0 0 0 0 20 0 1 0 " + start_time + " 2510848 214 " +
         "18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

TEST(ProcessStat, ReadsPidParentAndStartTime) {
  struct Case {
    const char* name;
    std::string stat;
    std::optional<ProcessEntry> entry;
  };
  const Case cases[] = {
      {"plain", stat_line(4243, "sh", 4242, "987654"), ProcessEntry{4243, 4242, 987654}},
      // A name may hold blanks and parentheses: the fields count from its last one.
      {"odd name", stat_line(7, "a) S 1 (b", 3, "11"), ProcessEntry{7, 3, 11}},
      {"a parent of 0", stat_line(2, "kthreadd", 0, "0"), ProcessEntry{2, 0, 0}},
      {"cut short", "4243 (sh) S 4242 4242 4242 0", std::nullopt},
      {"no name", "4243 S 4242", std::nullopt},
      {"not a pid", stat_line(1, "sh", 1, "5").replace(0, 1, "x"), std::nullopt},
      {"not a start time", stat_line(4243, "sh", 4242, "-5"), std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_process_stat(c.stat), c.entry) << c.name;
}

TEST(ProcessStat, ReadsThisProcessFromProc) {
  const auto table = read_process_table();
  const auto self = std::find_if(table.begin(), table.end(), [](const ProcessEntry& e) { return e.pid == ::getpid(); });
  ASSERT_NE(self, table.end());
  EXPECT_EQ(self->parent, ::getppid());
  EXPECT_GT(self->start_time, 0u);
}

std::vector<pid_t> pids(const std::vector<ProcessEntry>& entries) {
  std::vector<pid_t> out;
  for (const auto& e : entries) out.push_back(e.pid);
  return out;
}

TEST(ProcessTree, FollowsParentLinksDownFromTheRoot) {
  struct Case {
    const char* name;
    std::vector<ProcessEntry> table;
    std::vector<pid_t> found;
  };
  // The installer is 100; 1 is init.
  const Case cases[] = {
      {"nothing started", {{1, 0, 1}, {100, 50, 9}, {101, 50, 9}}, {}},
      {"children and grandchildren, parents first",
       {{103, 102, 9}, {102, 100, 9}, {1, 0, 1}, {100, 50, 9}, {101, 100, 9}, {104, 103, 9}},
       {102, 101, 103, 104}},
      // One that called setsid is still the child of its parent.
      {"whatever its group or session", {{100, 50, 9}, {200, 100, 9}, {201, 200, 9}}, {200, 201}},
      // A daemon that forked twice: its parent ended, it belongs to init now.
      {"re-parented to init is not found", {{1, 0, 1}, {100, 50, 9}, {300, 1, 9}, {301, 300, 9}}, {}},
      {"siblings and the root's parent are not found", {{50, 1, 9}, {100, 50, 9}, {101, 50, 9}, {102, 101, 9}}, {}},
      // A table read in pieces: ids reused while it was read may make a loop.
      {"a loop is walked once",
       {{100, 50, 9}, {101, 100, 9}, {102, 101, 9}, {101, 102, 10}, {100, 102, 11}},
       {101, 102}},
      {"the root gone already", {{101, 100, 9}}, {101}},
      {"an empty table", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(pids(descendants(c.table, 100)), c.found) << c.name;
}

}  // namespace
}  // namespace kiv::server_setup
