// What the computer-use bridge's tests share: a private HOME and PATH, the stand-in driver in a
// folder of its own with its scenario and logs, and a headless application with the plugin.
#pragma once

#include "computer/computer.hpp"
#include "host/app.hpp"
#include "host/json.hpp"
#include "host/process.hpp"
#include "support/standin_output.hpp"
#include "support/temp_files.hpp"
#include "support/wait.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace kiv::computer::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using host::Json;
using kiv::test::read_file;
using kiv::test::TempDir;
using kiv::test::wait_until;
using kiv::test::write_file;

// Generous: only a broken bridge ever waits this long.
inline constexpr auto kDeadline = 90s;

#ifndef KIV_TEST_SUPPORT_DIR
#define KIV_TEST_SUPPORT_DIR "tests/support"
#endif
inline const fs::path kSupport = KIV_TEST_SUPPORT_DIR;
inline const fs::path kStandinDriver = kSupport / "cua-driver-standin/cua-driver";
inline const fs::path kMcpPeer = kSupport / "mcp-peer";
// Where the system's own programs are, for a PATH of our making.
inline const std::string kSystemPath = "/usr/local/bin:/usr/bin:/bin";

// Whether no process has `pid` any more, neither running nor defunct (waited for).
inline bool gone(int pid) {
  return wait_until([pid] { return ::kill(pid, 0) != 0 && errno == ESRCH; }, kDeadline);
}

// One answer to a command: ok and the JSON text of the result, or the error text.
struct Answer {
  bool ok = false;
  std::string body;
  Json json() const { return host::parse_json(body).value_or(Json("<not JSON: " + body + ">")); }
  bool operator==(const Answer&) const = default;
  friend void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok: " : "error: ") << a.body; }
};
inline Answer ok(const Json& value) { return {true, host::dump_json(value)}; }
inline Answer error(std::string text) { return {false, std::move(text)}; }

// The stand-in driver as `folder`/cua-driver, with its scenario beside it and its logs.
class StandinDriver {
 public:
  explicit StandinDriver(fs::path folder) : folder_(std::move(folder)) {
    fs::create_directories(folder_);
    fs::create_symlink(fs::absolute(kStandinDriver), path());
    scenario(Json::object());
  }

  fs::path path() const { return folder_ / "cua-driver"; }

  void scenario(const Json& value) const { write_file(folder_ / "cua-driver.scenario.json", value.dump()); }

  // Every run so far: {"args", "env", "fds", "pid", "ppid"}.
  std::vector<Json> runs() const { return kiv::test::read_json_lines(folder_ / "cua-driver.log"); }
  // The runs with these arguments.
  std::vector<Json> runs(const std::vector<std::string>& args) const {
    std::vector<Json> out;
    for (auto& run : runs()) {
      if (run["args"] == args) out.push_back(std::move(run));
    }
    return out;
  }

  // The lines the driver's `mcp` runs received, in order.
  std::vector<std::string> received() const {
    std::vector<std::string> out;
    std::ifstream in(folder_ / "cua-driver.mcp.log", std::ios::binary);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // A `mcp` answer made by the real SDK server.
  static Json sdk_server() {
    return {{"mode", "sdk"}, {"node", "/usr/bin/node"}, {"server", fs::absolute(kMcpPeer / "server.mjs").string()}};
  }

 private:
  fs::path folder_;
};

// Limits for tests: short waits between status probes, generous limits everywhere a slow
// machine must not make a difference.
inline Limits test_limits() {
  Limits limits;
  limits.query_run = 30s;
  limits.daemon_retries = 2;
  limits.daemon_retry_wait = 20ms;
  limits.install_run = 60s;
  limits.autostart_run = 30s;
  limits.stop_run = 30s;
  limits.handshake = 30s;
  limits.tool_call_default = 30s;
  limits.tool_call_min = 50ms;
  limits.tool_call_max = 60s;
  return limits;
}

// A headless application with the plugin, as the shell registers it. Each gets a
// configuration folder of its own under the process's XDG_CONFIG_HOME.
class ComputerApp {
 public:
  explicit ComputerApp(Limits limits = test_limits(), std::string vendor_base = "https://cua.example") {
    static std::atomic<int> count{0};
    host::HostContext context;
    context.identifier = "dev.kiv.computer-test-" + std::to_string(::getpid()) + "-" + std::to_string(count++);
    Options options;
    options.driver_vendor_base = std::move(vendor_base);
    auto built = host::AppBuilder().plugin(plugin(std::move(options), limits)).build_headless(std::move(context));
    if (!built) throw std::runtime_error("headless app: " + built.error().message);
    app_ = std::move(*built);
  }

  // Calls `command` as the main window's page would and waits for the answer.
  Answer call(const std::string& command, Json args = Json::object()) {
    auto answer = start(command, std::move(args));
    if (answer.wait_for(kDeadline) != std::future_status::ready) return error("no answer in time");
    return answer.get();
  }

  // Starts a call without waiting for it.
  std::future<Answer> start(const std::string& command, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    app_->invoke("plugin:kiv-computer|" + command, std::move(args), "main", host::CallOrigin::local(host::kPageOrigin),
                 [promise](bool ok, std::string body) {
                   promise->set_value({ok, std::move(body)});
                 });
    return answer;
  }

  Answer tool(const std::string& session, const std::string& tool, Json args = Json::object(),
              std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    Json call_args = {{"session", session}, {"tool", tool}, {"args", std::move(args)}};
    if (timeout_ms) call_args["timeoutMs"] = *timeout_ms;
    return call("computer_call", std::move(call_args));
  }

  host::AppHost handle() const { return app_->handle(); }
  fs::path config_dir() const { return app_->handle().dirs().config_dir; }

 private:
  std::unique_ptr<host::App> app_;
};

// A private HOME, XDG folders and PATH for one test, put back afterwards. The stand-in driver
// goes where the test puts it; `tools` is first on PATH for stand-ins of system programs.
class ComputerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "PATH", "TMPDIR", "CURL_CA_BUNDLE"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    home_ = dir_.path() / "home";
    tools_ = dir_.path() / "tools";
    fs::create_directories(home_);
    fs::create_directories(tools_);
    fs::create_directories(dir_.path() / "tmp");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("TMPDIR", (dir_.path() / "tmp").c_str(), 1);
    set_path(tools_.string() + ":" + kSystemPath);
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

  static void set_path(const std::string& value) { ::setenv("PATH", value.c_str(), 1); }

  // The stand-in driver where the program looks first: ~/.local/bin/cua-driver.
  StandinDriver& driver_at_home() {
    if (!driver_) driver_.emplace(home_ / ".local/bin");
    return *driver_;
  }

  // A stand-in of a system program (`hostname`, `curl`), first on PATH.
  void tool_script(const std::string& name, const std::string& script) {
    const auto file = tools_ / name;
    write_file(file, "#!/bin/sh\n" + script);
    fs::permissions(file, fs::perms::owner_all);
  }

  TempDir dir_;
  fs::path home_, tools_;
  std::optional<StandinDriver> driver_;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The whole test binary shares one configuration root: GLib reads XDG_CONFIG_HOME once.
class PrivateConfigRoot : public ::testing::Environment {
 public:
  void SetUp() override {
    // As the program runs: a write to a driver that has gone fails instead of ending us.
    std::signal(SIGPIPE, SIG_IGN);
    root_.emplace();
    ::setenv("XDG_CONFIG_HOME", (root_->path() / "config").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (root_->path() / "data").c_str(), 1);
  }
  void TearDown() override { root_.reset(); }

 private:
  std::optional<TempDir> root_;
};

}  // namespace kiv::computer::test
