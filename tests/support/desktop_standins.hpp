// Stand-ins for the desktop around the program in tests: a private session bus, the
// notification server and file manager on it (desktop_bus_standin.py), and an `xdg-open` that
// records its arguments (standin-bin/xdg-open).
#pragma once

#include "host/json.hpp"
#include "host/process.hpp"
#include "support/standin_output.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiv::test {

// This header's own folder: the stand-ins live beside it.
inline std::filesystem::path standin_dir() { return std::filesystem::path(__FILE__).parent_path(); }

// Debian's Python, which has python3-dbus and python3-gi.
inline std::filesystem::path system_python() {
  return std::filesystem::exists("/usr/bin/python3") ? std::filesystem::path("/usr/bin/python3")
                                                     : host::find_program("python3").value_or("python3");
}

// A session bus of our own (dbus-daemon), for processes that have none. Sets
// DBUS_SESSION_BUS_ADDRESS for this process and its children; GIO reads it on first use.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    // A shell keeps the daemon only as long as our end of its standard input stays open, so the
    // daemon goes with this process however it ends.
    host::SpawnOptions options;
    options.program = "/bin/sh";
    options.args = {"-c",
                    "dbus-daemon --session --nofork --print-address=1 2>/dev/null & daemon=$!; read _; kill $daemon"};
    options.in = host::Stdio::Pipe;
    options.out = host::Stdio::Pipe;
    auto started = host::ChildProcess::spawn(options);
    if (!started) throw std::runtime_error("cannot start dbus-daemon: " + started.error().message);
    daemon_ = std::move(*started);
    address_ = read_line(daemon_->stdout_pipe().get());
    if (address_.empty()) throw std::runtime_error("dbus-daemon gave no address");
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<host::ChildProcess> daemon_;
  std::string address_;
};

// The notification server and/or file manager on the session bus. Every call it receives is a
// line of its log: {"call": "Notify", "app_name", "summary", "body", ...} or
// {"call": "ShowItems", "uris", "startup_id"}.
class DesktopBusStandin {
 public:
  struct Options {
    bool notifications = true;
    bool body_markup = false;
    bool file_manager = true;
  };
  DesktopBusStandin(std::filesystem::path log, Options options) : log_(std::move(log)) {
    host::SpawnOptions spawn;
    spawn.program = system_python();
    spawn.args = {(standin_dir() / "desktop_bus_standin.py").string(), "--log", log_.string()};
    if (options.notifications) spawn.args.push_back("--notifications");
    if (options.body_markup) spawn.args.push_back("--body-markup");
    if (options.file_manager) spawn.args.push_back("--file-manager");
    spawn.in = host::Stdio::Pipe;  // it leaves when this end closes
    spawn.out = host::Stdio::Pipe;
    spawn.kill_on_drop = true;
    auto started = host::ChildProcess::spawn(spawn);
    if (!started) throw std::runtime_error("cannot start the desktop bus stand-in: " + started.error().message);
    child_ = std::move(*started);
    if (read_line(child_->stdout_pipe().get()) != "ready") {
      throw std::runtime_error("the desktop bus stand-in did not start (python3-dbus and python3-gi installed?)");
    }
  }
  std::vector<host::Json> calls() const { return read_json_lines(log_); }
  std::vector<host::Json> calls_named(const std::string& name) const {
    std::vector<host::Json> out;
    for (auto& entry : calls()) {
      if (entry.value("call", "") == name) out.push_back(entry);
    }
    return out;
  }

 private:
  std::filesystem::path log_;
  std::unique_ptr<host::ChildProcess> child_;
};

// Puts the recording `xdg-open` first on PATH for this process and its children. Every start
// is a line of the log: the list of its arguments.
class XdgOpenStandin {
 public:
  explicit XdgOpenStandin(std::filesystem::path log) : log_(std::move(log)) {
    const char* path = std::getenv("PATH");
    std::string value = (standin_dir() / "standin-bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    ::setenv("PATH", value.c_str(), 1);
    ::setenv("KIV_XDG_OPEN_LOG", log_.c_str(), 1);
  }
  std::vector<host::Json> starts() const { return read_json_lines(log_); }
  void clear() const {
    std::error_code ignored;
    std::filesystem::remove(log_, ignored);
  }

 private:
  std::filesystem::path log_;
};

}  // namespace kiv::test
