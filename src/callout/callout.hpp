// The desktop callout: the `kiv-callout` command plugin, through which the web client puts an
// agent's question in an always-on-top window at the bottom of the screen and gets the user's
// answer back in the window that asked.
#pragma once

#include "callout/placement.hpp"
#include "host/command.hpp"
#include "host/json.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiv::host {
class AppHost;
class WebWindow;
}  // namespace kiv::host

namespace kiv::callout {

// The label of the window that made the latest `callout_show`, and the callout it handed over.
struct Inner {
  std::optional<std::string> origin;
  std::optional<host::Json> current;
};

// Shows stored but not yet carried out on the window. The window work that takes them carries
// out the newest (the one held) once, then answers them all. While any wait, that work is queued
// or on its way.
struct PendingShows {
  bool place = false;  // one of them was a new callout, so the window is placed anew
  std::vector<host::CommandCall> waiting;
};

// Held only while `inner` or `shows` is read or written, never across a window operation.
struct CalloutState {
  std::mutex lock;
  Inner inner;
  PendingShows shows;
  std::chrono::steady_clock::time_point shows_last_run;  // when the window work last took shows
  // How many times the shows' window work ran (for tests and benchmarks: a burst of shows runs it
  // only a few times).
  std::atomic<std::uint64_t> window_updates{0};
};

// The callout's one time limit. Tests may change it; the program uses this value.
struct Limits {
  // The window work for shows runs at most once in this span: a burst of shows is carried out a
  // few times, for its newest callout, not once per show. One frame at 60 Hz, so no change that
  // could be seen is held back.
  std::chrono::milliseconds show_pacing{16};
};

inline constexpr const char* kWindowLabel = "callout";
inline constexpr const char* kAnswerEvent = "kiv-callout-answer";
inline constexpr const char* kOpenEvent = "kiv-callout-open";

// The callout window, built hidden on first use (lookup and build happen in one step on the UI
// thread, so two callers never build two windows); null when it cannot be built.
std::shared_ptr<host::WebWindow> window(const host::AppHost& app);

// Where the callout window goes, in logical pixels, for the monitor under the pointer now.
std::optional<Point> place(const host::AppHost& app);

// Forgets the held callout, clears the page and hides the window: always without `only`, and
// with it only when it names the held callout's string id.
void hide(const host::AppHost& app, const std::optional<std::string>& only);

// The window that asked last when it still exists, else `main`, else null.
std::shared_ptr<host::WebWindow> asking_window(const host::AppHost& app);

// Dispatches the DOM event `event` with `detail` in the window that asked last, else in `main`.
void tell_origin(const host::AppHost& app, std::string_view event, const host::Json& detail);

// callout_show, callout_hide, callout_pending, callout_answer, callout_reply, callout_open.
host::CommandPlugin plugin(Limits limits = {});

}  // namespace kiv::callout
