// Shared pieces of the updater tests: temporary folders, minisign test keys made at test time,
// install trees and release archives, the stand-in release feed, and a snapshot of a tree
// that tells whether any byte of it changed.
#pragma once

#include "host/process.hpp"
#include "support/temp_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kiv::test::updater {

namespace fs = std::filesystem;

using kiv::test::read_file;
using kiv::test::TempDir;
using kiv::test::write_file;

// What the install rules give a file that is not a program.
inline constexpr fs::perms kFilePerms =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;

// Runs a program to its end; its exit status (output discarded unless `output` is given,
// which receives standard output, or standard error when `errors` is set).
inline int run_program(const std::string& program, const std::vector<std::string>& args, std::string* output = nullptr,
                       bool errors = false) {
  host::SpawnOptions options;
  options.program = host::find_program(program).value_or(fs::path(program));
  options.args = args;
  options.out = output && !errors ? host::Stdio::Pipe : host::Stdio::Null;
  options.err = output && errors ? host::Stdio::Pipe : host::Stdio::Null;
  auto started = host::ChildProcess::spawn(options);
  if (!started) throw std::runtime_error("cannot run " + program + ": " + started.error().message);
  auto child = std::move(*started);
  if (output) {
    const int pipe = errors ? child->stderr_pipe().get() : child->stdout_pipe().get();
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe, buffer, sizeof buffer)) > 0;) output->append(buffer, n);
  }
  for (;;) {
    if (auto status = child->try_wait()) return *status;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

inline std::string base64(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out += kAlphabet[(n >> shift) & 63];
  }
  if (i + 1 == bytes.size()) {
    unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += '=';
  }
  return out;
}

// A minisign key pair made now, without a password.
struct TestKey {
  fs::path public_file, secret_file;
  std::string public_base64;  // the form the program is configured with

  static TestKey make(const fs::path& dir) {
    fs::create_directories(dir);
    TestKey key{dir / "test.pub", dir / "test.key", {}};
    if (run_program("minisign", {"-G", "-W", "-p", key.public_file.string(), "-s", key.secret_file.string()}) != 0) {
      throw std::runtime_error("minisign could not make a key");
    }
    key.public_base64 = base64(read_file(key.public_file));
    return key;
  }

  // Signs `file`; the signature file's text.
  std::string sign(const fs::path& file, const std::string& trusted_comment, bool legacy = false) const {
    const fs::path signature = file.string() + ".minisig";
    std::vector<std::string> args = {
        "-S", "-s", secret_file.string(), "-m", file.string(), "-x", signature.string(), "-t", trusted_comment};
    if (legacy) args.insert(args.begin() + 1, "-l");
    if (run_program("minisign", args) != 0) throw std::runtime_error("minisign could not sign");
    return read_file(signature);
  }
};

inline constexpr const char* kMarker = "share/kiv-desktop/install-tree";

// The trusted comment a release is signed with: program, version, platform and the archive's
// size in bytes.
inline std::string release_comment(const std::string& version, const std::string& platform, std::uintmax_t size,
                                   const std::string& program = "kiv-desktop") {
  return program + " " + version + " " + platform + " size:" + std::to_string(size);
}

// An install tree as the program's install rules lay it out.
inline void make_tree(const fs::path& root, const std::string& version) {
  const auto exec = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                    fs::perms::others_exec;
  write_file(root / "bin/kiv-desktop", "#!/bin/sh\necho kiv-desktop " + version + "\n", exec);
  write_file(root / "lib/libkiv-desktop-app.so", "program of " + version, kFilePerms);
  write_file(root / kMarker, "kiv-desktop install tree\n", kFilePerms);
  write_file(root / "share/icons/hicolor/32x32/apps/dev.kiv.test.png", "icon of " + version, kFilePerms);
}

// A gzip-compressed tar of `tree`'s bin, lib and share folders, paths relative to the tree.
inline void make_archive(const fs::path& tree, const fs::path& archive,
                         std::vector<std::string> members = {"bin", "lib", "share"}) {
  std::vector<std::string> args = {"-czf", archive.string(), "-C", tree.string()};
  args.insert(args.end(), members.begin(), members.end());
  if (run_program("tar", args) != 0) throw std::runtime_error("tar failed");
}

// Every entry below `root`: its kind, permissions and content (or link target).
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info {};
    ::lstat(entry.path().c_str(), &info);
    std::string value = std::to_string(info.st_mode) + ":";
    if (S_ISREG(info.st_mode)) value += read_file(entry.path());
    if (S_ISLNK(info.st_mode)) value += fs::read_symlink(entry.path()).string();
    out[fs::relative(entry.path(), root).string()] = value;
  }
  return out;
}

// Folders beside `tree` that an update left behind (there should be none).
inline std::vector<std::string> leftovers_beside(const fs::path& tree) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(tree.parent_path())) {
    if (entry.path() != tree) out.push_back(entry.path().filename().string());
  }
  return out;
}

// The stand-in release feed (tests/support/release_feed_standin.py) on 127.0.0.1.
class FeedStandin {
 public:
  // `tls`: the certificate and key files to serve https with; `port` 0 picks a free one.
  FeedStandin(const fs::path& script, fs::path root, const std::optional<std::pair<fs::path, fs::path>>& tls = {},
              int port = 0)
      : root_(std::move(root)) {
    fs::create_directories(root_ / "files");
    host::SpawnOptions options;
    options.program = host::find_program("python3").value_or("/usr/bin/python3");
    options.args = {script.string(), "--root", root_.string(), "--port", std::to_string(port)};
    if (tls) options.args.insert(options.args.end(), {"--cert", tls->first.string(), "--key", tls->second.string()});
    options.out = host::Stdio::Pipe;
    options.kill_on_drop = true;
    auto started = host::ChildProcess::spawn(options);
    if (!started) throw std::runtime_error("cannot start the stand-in feed: " + started.error().message);
    child_ = std::move(*started);
    std::string line;
    char c;
    while (::read(child_->stdout_pipe().get(), &c, 1) == 1 && c != '\n') line += c;
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the stand-in feed did not start");
    base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
  }

  const std::string& base() const { return base_; }
  const fs::path& root() const { return root_; }
  std::string endpoint() const {
    return base_ + "/api/desktop/latest?target={{target}}&arch={{arch}}&current={{current_version}}";
  }

  // The next feed answers: a status and a body.
  void answer(int status, const std::string& body) const {
    std::ofstream(root_ / "feed.json", std::ios::trunc)
        << "{\"status\": " << status << ", \"body\": " << json_text(body) << "}";
  }
  // How a published file is sent.
  enum class Serving {
    Whole,
    Truncated,   // the whole length announced, half of the bytes sent
    Chunked,     // chunked transfer encoding, no length announced
    ChunkedCut,  // chunked, half of the bytes, closed at a chunk boundary without the end
  };
  // Publishes a file at /files/<name>; its URL.
  std::string publish(const fs::path& file, Serving serving = Serving::Whole) const {
    const auto name = file.filename().string();
    fs::copy_file(file, root_ / "files" / name, fs::copy_options::overwrite_existing);
    const fs::path how = root_ / "files" / (name + ".serve");
    std::error_code ignored;
    fs::remove(how, ignored);
    if (serving == Serving::Truncated) write_file(how, "truncate");
    if (serving == Serving::Chunked) write_file(how, "chunked");
    if (serving == Serving::ChunkedCut) write_file(how, "chunked-cut");
    return base_ + "/files/" + name;
  }
  std::vector<std::string> request_log() const {
    std::vector<std::string> out;
    std::ifstream in(root_ / "requests.log");
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

 private:
  static std::string json_text(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    return out + "\"";
  }

  fs::path root_;
  std::unique_ptr<host::ChildProcess> child_;
  int port_ = 0;
  std::string base_;
};

}  // namespace kiv::test::updater
