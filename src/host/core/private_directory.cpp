/*
 * Picks a writable folder for temporary files and makes a uniquely named directory in it that is
 * deleted together with the object owning it. The environment is read in one place and handed on
 * as a value, so the choice depends only on its arguments and the file system.
 */
#include "host/private_directory.hpp"

#include "host/errors.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

namespace kiv::host {
namespace {

constexpr const char* kFallback = "/tmp";

// 0 when `dir` is a folder we may make files in, else the reason.
int usable_folder(const std::filesystem::path& dir) {
  struct stat info {};
  if (::stat(dir.c_str(), &info) != 0) return errno;
  if (!S_ISDIR(info.st_mode)) return ENOTDIR;
  // Making an entry takes write and search permission together. AT_EACCESS tests the effective
  // user, which file creation also goes by.
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return errno;
  return 0;
}

}  // namespace

Result<std::filesystem::path> choose_temporary_directory(std::optional<std::string_view> tmpdir,
                                                         const std::filesystem::path& fallback) {
  // A relative TMPDIR would put the files in whatever folder we were started in.
  if (tmpdir && tmpdir->starts_with('/')) {
    std::filesystem::path chosen(*tmpdir);
    // The reason an unusable TMPDIR was refused is dropped here, and the fallback gets its turn.
    if (usable_folder(chosen) == 0) return chosen;
  }
  if (const int error = usable_folder(fallback); error != 0) {
    return fail("no folder for temporary files: TMPDIR names none we can write in, and " + fallback.string() + ": " +
                os_error_text(error));
  }
  return fallback;
}

Result<std::filesystem::path> temporary_directory() {
  const char* tmpdir = std::getenv("TMPDIR");
  return choose_temporary_directory(tmpdir ? std::optional<std::string_view>(tmpdir) : std::nullopt, kFallback);
}

Result<PrivateDirectory> PrivateDirectory::make(std::string_view prefix) {
  auto parent = temporary_directory();
  if (!parent) return std::unexpected(parent.error());
  std::string pattern = (*parent / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp overwrites the six X's in place, so `pattern` holds the real path afterwards.
  if (!::mkdtemp(pattern.data())) return fail(os_error_text(errno));
  return PrivateDirectory(std::move(pattern));
}

PrivateDirectory::~PrivateDirectory() {
  if (path_.empty()) return;  // moved from
  std::error_code ignored;
  // The error_code overload reports a failure instead of throwing it out of a destructor.
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace kiv::host
