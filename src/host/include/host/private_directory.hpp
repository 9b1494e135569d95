// A private folder for temporary files: made with mkdtemp (mode 0700) in a temporary directory
// that works, and removed with all it holds when it goes.
#pragma once

#include "base/result.hpp"

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace kiv::host {

// The folder for temporary files, as GLib picks it but checked: `tmpdir` (the value of TMPDIR)
// when it is an absolute path naming an existing folder we may write in, else `fallback`, when
// that is one. Fails with a plain text when neither serves.
Result<std::filesystem::path> choose_temporary_directory(std::optional<std::string_view> tmpdir,
                                                         const std::filesystem::path& fallback);
// The same for TMPDIR and /tmp.
Result<std::filesystem::path> temporary_directory();

class PrivateDirectory {
 public:
  // A new folder `<prefix>XXXXXX` in temporary_directory(). Fails with that one's text, or the
  // system's text when the folder cannot be made.
  static Result<PrivateDirectory> make(std::string_view prefix);

  PrivateDirectory(PrivateDirectory&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  ~PrivateDirectory();
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit PrivateDirectory(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

}  // namespace kiv::host
