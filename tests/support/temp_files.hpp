// Temporary directories and files for tests, and a private HOME.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>

namespace kiv::test {

// A fresh temporary directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kiv-test-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

// Writes `text` to `path`, making its folders; with `perms`, the file has exactly those.
inline void write_file(const std::filesystem::path& path, const std::string& text,
                       std::optional<std::filesystem::perms> perms = std::nullopt) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
  if (perms) std::filesystem::permissions(path, *perms);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Sets (or, given nothing, unsets) an environment variable until the object goes.
class ScopedVariable {
 public:
  ScopedVariable(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedVariable() { set(old_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

  void set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Points HOME and the XDG directories into `root`, so nothing touches the real user's files.
inline void use_private_home(const std::filesystem::path& root) {
  auto set = [&](const char* name, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    ::setenv(name, dir.c_str(), 1);
  };
  set("HOME", root / "home");
  set("XDG_CONFIG_HOME", root / "home/.config");
  set("XDG_DATA_HOME", root / "home/.local/share");
  set("XDG_CACHE_HOME", root / "home/.cache");
  set("XDG_RUNTIME_DIR", root / "runtime");
  std::filesystem::permissions(root / "runtime", std::filesystem::perms::owner_all);
}

}  // namespace kiv::test
