// What the installer tests share: a headless application carrying the plugin, with SetupState
// made as the shell makes it, called as a page would call it.
#pragma once

#include "server_setup/installer.hpp"
#include "server_setup/server_setup.hpp"

#include "host/app.hpp"
#include "host/json.hpp"
#include "support/wait.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>

namespace kiv::server_setup::setuptest {

using namespace std::chrono_literals;
using host::Json;
using ::kiv::test::wait_until;

// Generous: only a broken run ever waits this long.
inline constexpr auto kDeadline = 60s;

// One answer to a command: ok and the JSON text of the result, or the error text.
struct Answer {
  bool ok = false;
  std::string body;
  bool operator==(const Answer&) const = default;
  friend void PrintTo(const Answer& a, std::ostream* os) { *os << (a.ok ? "ok: " : "error: ") << a.body; }
};

inline const Answer kNull{true, "null"};

class SetupApp {
 public:
  explicit SetupApp(std::string web_client_base, Limits limits = {}) {
    host::HostContext context;
    context.web_client_base = std::move(web_client_base);
    auto built = host::AppBuilder().plugin(plugin(limits)).build_headless(std::move(context));
    if (!built) throw std::runtime_error("headless app: " + built.error().message);
    app_ = std::move(*built);
    app_->handle().state().manage<SetupState>();
  }
  // A test that fails half-way leaves no installer running.
  ~SetupApp() { cancel_run(inner()); }

  Answer call(const std::string& command, Json args = Json::object()) {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    app_->invoke("plugin:kiv-server-setup|" + command, std::move(args), "main",
                 host::CallOrigin::local(host::kPageOrigin), [promise](bool ok, std::string body) {
                   promise->set_value({ok, std::move(body)});
                 });
    if (answer.wait_for(kDeadline) != std::future_status::ready) return {false, "no answer in time"};
    return answer.get();
  }

  // setup_status, parsed (its key order is checked where it matters, on the text).
  Json status() {
    const Answer answer = call("setup_status");
    if (!answer.ok) throw std::runtime_error("setup_status failed: " + answer.body);
    return Json::parse(answer.body);
  }

  // Waits until the run is over; the final status.
  Json wait_done() {
    Json last;
    wait_until([&] { return (last = status())["done"] == true; });
    return last;
  }

  // Waits until a line that contains `text` has been collected.
  bool wait_line(const std::string& text) {
    return wait_until([&] {
      const Json now = status();
      for (const auto& line : now["lines"]) {
        if (line.get<std::string>().find(text) != std::string::npos) return true;
      }
      return false;
    });
  }

  Inner& inner() { return *app_->handle().state<SetupState>().inner; }

 private:
  std::unique_ptr<host::App> app_;
};

}  // namespace kiv::server_setup::setuptest
