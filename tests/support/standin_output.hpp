// Reading what stand-ins write: their first line of output, and their logs of one JSON value a
// line.
#pragma once

#include "host/json.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace kiv::test {

inline std::string read_line(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// One JSON value per line of a log file written by a stand-in.
inline std::vector<host::Json> read_json_lines(const std::filesystem::path& path) {
  std::vector<host::Json> out;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (auto entry = host::parse_json(line)) out.push_back(*entry);
  }
  return out;
}

}  // namespace kiv::test
