// The workspaces allowed to use this computer, kept in `computer-use.json` in the program's
// configuration folder: {"allowed_workspaces":[...]}, in the order they were allowed.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::computer {

inline constexpr const char* kAllowedFileName = "computer-use.json";
inline constexpr const char* kAllowedTempName = "computer-use.json.tmp";

// The list in the file; empty when the file is missing, unreadable, not UTF-8, not JSON or not
// of that shape.
std::vector<std::string> read_allowed(const std::filesystem::path& file);

// `list` without `workspace`, with it appended at the end when `on`.
std::vector<std::string> with_workspace(std::vector<std::string> list, std::string_view workspace, bool on);

// Writes `list` as the file's whole content: into the temporary name beside it, flushed to disk,
// then renamed over the file, so a reader sees the old list or the new one, never a part.
// Creates the folder first. Fails with the system's text.
Result<> write_allowed(const std::filesystem::path& file, const std::vector<std::string>& list);

}  // namespace kiv::computer
