// What the computer-use benchmarks share: a private HOME whose ~/.local/bin/cua-driver is the
// test stand-in serving the real SDK server, a headless application with the kiv-computer
// plugin, and a bare client that speaks to the same server over a pipe.
#pragma once

#include "common.hpp"
#include "computer/computer.hpp"
#include "host/app.hpp"
#include "host/process.hpp"
#include "host/ui_thread.hpp"
#include "support/temp_files.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kiv::bench::computer {

namespace fs = std::filesystem;
using host::Json;

inline const fs::path kSupport = KIV_TEST_SUPPORT_DIR;
inline const fs::path kServer = kSupport / "mcp-peer/server.mjs";

// HOME with the stand-in driver, whose `mcp` runs the SDK server.
class DriverHome {
 public:
  DriverHome() {
    if (!fs::exists(kSupport / "mcp-peer/node_modules/@modelcontextprotocol/sdk/package.json")) {
      throw std::runtime_error("the MCP SDK is not installed: run scripts/install-test-peers.sh");
    }
    const fs::path bin = dir_.path() / "home/.local/bin";
    fs::create_directories(bin);
    fs::create_symlink(fs::absolute(kSupport / "cua-driver-standin/cua-driver"), bin / "cua-driver");
    const Json scenario = {
        {"status", {{"stdout", "is running\nsocket: /tmp/cua.sock\n"}}},
        {"mcp", {{"mode", "sdk"}, {"node", "/usr/bin/node"}, {"server", fs::absolute(kServer).string()}}}};
    test::write_file(bin / "cua-driver.scenario.json", scenario.dump());
    std::signal(SIGPIPE, SIG_IGN);  // as the program runs
    ::setenv("HOME", (dir_.path() / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
  }

 private:
  test::TempDir dir_;
};

// A headless application with the plugin.
class ComputerApp {
 public:
  ComputerApp() {
    host::HostContext context;
    context.identifier = "dev.kiv.computer-bench";
    auto built = host::AppBuilder().plugin(kiv::computer::plugin({})).build_headless(std::move(context));
    if (!built) throw std::runtime_error("headless app: " + built.error().message);
    app_ = std::move(*built);
  }

  // Calls a tool and waits; throws when it fails.
  Json tool(const std::string& session, const std::string& name, Json args) {
    auto [ok, body] = call({{"session", session}, {"tool", name}, {"args", std::move(args)}});
    if (!ok) throw std::runtime_error("computer_call failed: " + body);
    return Json::parse(body);
  }

  // Calls computer_call as a page would and waits: whether it succeeded, and its answer.
  std::pair<bool, std::string> call(Json args) {
    auto promise = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto answer = promise->get_future();
    app_->invoke("plugin:kiv-computer|computer_call", std::move(args), "main",
                 host::CallOrigin::local(host::kPageOrigin), [promise](bool ok, std::string body) {
                   promise->set_value({ok, std::move(body)});
                 });
    return answer.get();
  }

  // Calls computer_call as a page's call is made, on the UI thread, and hands the answer back to
  // the UI thread as a page's answer is: the time between the two, there. Throws when it fails.
  double timed_call_on_ui_thread(Json args) {
    auto elapsed = std::make_shared<std::promise<double>>();
    auto answer = elapsed->get_future();
    auto posted = host::post_to_ui_thread([this, elapsed, args = std::move(args)]() mutable {
      const auto start = Clock::now();
      app_->invoke(
          "plugin:kiv-computer|computer_call", std::move(args), "main", host::CallOrigin::local(host::kPageOrigin),
          [elapsed, start](bool ok, std::string body) {
            auto back = [elapsed, start, ok, body = std::move(body)] {
              const double ms = ms_between(start, Clock::now());
              if (ok) {
                elapsed->set_value(ms);
              } else {
                elapsed->set_exception(std::make_exception_ptr(std::runtime_error("computer_call failed: " + body)));
              }
            };
            if (host::on_ui_thread()) {
              back();
            } else {
              (void)host::post_to_ui_thread(std::move(back));
            }
          });
    });
    if (!posted) throw std::runtime_error(posted.error().message);
    return answer.get();
  }

 private:
  std::unique_ptr<host::App> app_;
};

// The SDK server spoken to directly: one request line written, one answer line read.
class BareClient {
 public:
  BareClient() {
    host::SpawnOptions options;
    options.program = "/usr/bin/node";
    options.args = {fs::absolute(kServer).string()};
    options.in = host::Stdio::Pipe;
    options.out = host::Stdio::Pipe;
    options.err = host::Stdio::Null;
    options.kill_on_drop = true;
    auto started = host::ChildProcess::spawn(options);
    if (!started) throw std::runtime_error("cannot start the SDK server: " + started.error().message);
    child_ = std::move(*started);
    request(R"({"id":1,"jsonrpc":"2.0","method":"initialize","params":{"capabilities":{},"clientInfo":)"
            R"({"name":"bench","version":"1"},"protocolVersion":"2025-06-18"}})");
    write_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }

  // Writes one request line and reads lines until one answers it.
  std::string request(const std::string& line) {
    write_line(line);
    return read_line();
  }

 private:
  void write_line(std::string line) {
    line += '\n';
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(child_->stdin_pipe().get(), line.data() + done, line.size() - done);
      if (n <= 0) throw std::runtime_error("write to the SDK server failed");
      done += static_cast<std::size_t>(n);
    }
  }

  std::string read_line() {
    for (;;) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char chunk[8192];
      const ssize_t n = ::read(child_->stdout_pipe().get(), chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("the SDK server closed its output");
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::unique_ptr<host::ChildProcess> child_;
  std::string buffer_;
};

}  // namespace kiv::bench::computer
