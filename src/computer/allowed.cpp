#include "computer/allowed.hpp"

#include "host/errors.hpp"
#include "host/json.hpp"
#include "host/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>

namespace kiv::computer {
namespace {

// Like `mkdir -p`, reporting the error of the system call that failed: a file where a folder
// should be gives "File exists" for the folder itself and "Not a directory" below it.
int make_folders(const std::filesystem::path& folder) {
  if (folder.empty()) return 0;
  if (::mkdir(folder.c_str(), 0777) == 0) return 0;
  int error = errno;
  if (error == ENOENT && folder.has_relative_path() && folder.parent_path() != folder) {
    if (int parent = make_folders(folder.parent_path()); parent != 0) return parent;
    if (::mkdir(folder.c_str(), 0777) == 0) return 0;
    error = errno;
  }
  struct stat info;
  if (error == EEXIST && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) return 0;
  return error;
}

// Writes all of `text` to a new `path` and flushes it to disk: 0, or the error number.
int write_durably(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int error = 0;
  while (!text.empty() && error == 0) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno != EINTR) {
      error = errno;
    }
  }
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

}  // namespace

std::vector<std::string> read_allowed(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return {};
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return {};
  const std::string text = buffer.str();
  // A byte-order mark is no part of JSON text; the parser would skip it.
  if (!host::is_valid_utf8(text) || text.starts_with("\xEF\xBB\xBF")) return {};
  const auto value = host::parse_json(text);
  if (!value || !value->is_object()) return {};
  const auto member = value->find("allowed_workspaces");
  if (member == value->end() || !member->is_array()) return {};
  std::vector<std::string> list;
  for (const auto& entry : *member) {
    if (!entry.is_string()) return {};
    list.push_back(entry.get<std::string>());
  }
  return list;
}

std::vector<std::string> with_workspace(std::vector<std::string> list, std::string_view workspace, bool on) {
  std::erase(list, workspace);
  if (on) list.emplace_back(workspace);
  return list;
}

Result<> write_allowed(const std::filesystem::path& file, const std::vector<std::string>& list) {
  if (int error = make_folders(file.parent_path()); error != 0) {
    return fail(host::os_error_text(error));
  }
  const std::string text = host::dump_json(host::Json{{"allowed_workspaces", list}});
  const auto temporary = file.parent_path() / kAllowedTempName;
  if (int error = write_durably(temporary, text); error != 0) {
    return fail(host::os_error_text(error));
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0) return fail(host::os_error_text(errno));
  // Make the rename itself last across a power cut; failing that changes nothing we can mend.
  if (const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
  return {};
}

}  // namespace kiv::computer
