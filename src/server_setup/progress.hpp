// The record of an installer run, as setup_status reports it.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>

namespace kiv::server_setup {

// How many cleaned lines a run keeps: the newest.
inline constexpr std::size_t kLineLimit = 160;

struct Progress {
  bool running = false;             // started and not finished yet
  bool done = false;                // finished: ended, cancelled, not observable, or never started
  bool ok = false;                  // finished with exit status 0
  std::optional<int> exit_code;     // the exit status of a normal exit
  std::optional<std::string> code;  // the pairing code, found at most once a run
  std::deque<std::string> lines;    // cleaned output, oldest first
};

// Adds one cleaned line: the code is taken from it while none is known yet, and only the newest
// kLineLimit lines stay.
void record_line(Progress& progress, std::string line);

// Compact JSON with the keys in the record's own order: running, done, ok, exit_code, code, lines.
std::string progress_json(const Progress& progress);

}  // namespace kiv::server_setup
