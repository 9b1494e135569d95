/*
 * Keeps a run's record within its bound and writes it out by hand, which fixes the key order; only
 * strings go through the JSON library.
 */
#include "server_setup/progress.hpp"

#include "server_setup/output.hpp"

#include "host/json.hpp"

namespace kiv::server_setup {

void record_line(Progress& progress, std::string line) {
  // Has to come before the move below, after which `line` can no longer be searched.
  if (!progress.code) progress.code = pairing_code(line);
  progress.lines.push_back(std::move(line));
  while (progress.lines.size() > kLineLimit) progress.lines.pop_front();
}

std::string progress_json(const Progress& progress) {
  const auto flag = [](bool value) { return value ? "true" : "false"; };
  std::string out = "{\"running\":";
  out += flag(progress.running);
  out += ",\"done\":";
  out += flag(progress.done);
  out += ",\"ok\":";
  out += flag(progress.ok);
  out += ",\"exit_code\":";
  out += progress.exit_code ? std::to_string(*progress.exit_code) : "null";
  out += ",\"code\":";
  out += progress.code ? host::dump_json(*progress.code) : "null";
  out += ",\"lines\":[";
  for (std::size_t i = 0; i < progress.lines.size(); ++i) {
    if (i > 0) out += ',';
    // Output may hold quotes or backslashes, so each line is written as an escaped JSON string.
    out += host::dump_json(progress.lines[i]);
  }
  out += "]}";
  return out;
}

}  // namespace kiv::server_setup
