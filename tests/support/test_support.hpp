// Shared helpers for tests: temporary directories, the stand-in web client, and driving the
// GTK loop from a test on the main thread.
#pragma once

#include "host/app.hpp"
#include "host/gobject.hpp"
#include "host/json.hpp"
#include "host/process.hpp"
#include "host/ui_thread.hpp"
#include "support/standin_output.hpp"
#include "support/temp_files.hpp"
#include "support/wait.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace kiv::test {

#ifndef KIV_TEST_SUPPORT_DIR
#define KIV_TEST_SUPPORT_DIR "tests/support"
#endif

// Runs the GTK loop until `done` answers true or `timeout` passes.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    g_main_context_iteration(nullptr, FALSE);
    if (!g_main_context_pending(nullptr)) g_usleep(1000);
  }
  return true;
}

inline void pump_for(std::chrono::milliseconds span) {
  pump_until([] { return false; }, span);
}

// Runs the GTK loop until what was queued for the UI thread before this call has run.
inline bool drain_ui_thread() {
  auto done = std::make_shared<bool>(false);
  if (!host::post_to_ui_thread([done] { *done = true; })) return false;
  return pump_until([&] { return *done; });
}

// The window's WM_STATE as its window manager set it (1 NormalState, 3 IconicState, 0
// WithdrawnState); nothing when it has none.
inline std::optional<long> window_manager_state(GtkWidget* window) {
  GdkWindow* gdk_window = gtk_widget_get_window(window);
  if (!gdk_window) return std::nullopt;
  GdkAtom wm_state = gdk_atom_intern_static_string("WM_STATE");
  GdkAtom type = nullptr;
  gint format = 0, length = 0;
  guchar* raw = nullptr;
  if (!gdk_property_get(gdk_window, wm_state, wm_state, 0, 2, FALSE, &type, &format, &length, &raw))
    return std::nullopt;
  host::GOwned<guchar, g_free> data(raw);
  if (format != 32 || length < static_cast<gint>(sizeof(long))) return std::nullopt;
  return *reinterpret_cast<const long*>(data.get());
}

// Whether the window manager has taken a shown window on: it sets the window's WM_STATE to
// NormalState when it maps it. What it is asked before then (to minimise the window, say) can be
// undone by its own handling of the new window.
inline bool taken_on_by_window_manager(GtkWidget* window) { return window_manager_state(window) == 1; }

// Whether the window manager has let a hidden window go: it removes WM_STATE or sets it to
// WithdrawnState. A window shown again before then can be left unmapped for good (openbox takes
// the map request for a window it is still letting go as one of a window it no longer keeps), so
// a client waits for this before it shows a window it has just hidden.
inline bool let_go_by_window_manager(GtkWidget* window) {
  auto state = window_manager_state(window);
  return !state || *state == 0;
}

// The value of a finished page function that returned JSON text; {"error": why} when it failed.
inline host::Json script_json(GObject* view, GAsyncResult* result) {
  host::GErrorPtr error;
  auto value =
      host::adopt(webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, error.out()));
  host::Json out = host::Json{{"error", error.message("no value")}};
  if (value && jsc_value_is_string(value.get())) {
    host::GCharPtr text(jsc_value_to_string(value.get()));
    out = host::parse_json(text.get()).value_or(host::Json{{"error", "not JSON"}});
  }
  return out;
}

// Runs `body` as an async function in the page's main frame and waits for its value as JSON.
// A thrown value comes back as {"thrown": value}.
inline std::optional<host::Json> run_js(WebKitWebView* view, const std::string& body,
                                        std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  // Shared with the callback: after a timeout it still comes (at the latest with the view's end)
  // and must find its outcome alive.
  struct Outcome {
    bool done = false;
    std::optional<host::Json> value;
  };
  auto outcome = std::make_shared<Outcome>();
  std::string wrapped =
      "try { const value = await (async () => {" + body +
      "})(); return JSON.stringify({value: value === undefined ? null : value}); } "
      "catch (error) { return JSON.stringify({thrown: typeof error === 'string' ? error : String(error)}); }";
  webkit_web_view_call_async_javascript_function(
      view, wrapped.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<Outcome>> out(static_cast<std::shared_ptr<Outcome>*>(data));
        (*out)->value = script_json(source, result);
        (*out)->done = true;
      },
      new std::shared_ptr<Outcome>(outcome));
  if (!pump_until([&] { return outcome->done; }, timeout)) return std::nullopt;
  return outcome->value;
}

// Defines `rawCall(key, body)` in a page: a call sent the way any script in any frame could send
// one without window.__KIV__, with any arguments text. It resolves with the answer as it travels
// back: "1" and the JSON result, or "0" and the error text.
inline const char* const kRawCallScript =
    "const rawCall = (key, body) => new Promise((resolve) => {"
    "  const id = 'raw' + Math.random();"
    "  addEventListener('kiv:answer', function answered(event) {"
    "    if (!String(event.detail).startsWith(id + '\\n')) return;"
    "    removeEventListener('kiv:answer', answered);"
    "    resolve(event.detail.slice(id.length + 1));"
    "  });"
    "  dispatchEvent(new CustomEvent('kiv:call', {detail: id + '\\n' + encodeURIComponent(key) + '\\n' + body}));"
    "});";

// Reads an HTTP request's head from a connection (empty when the peer went first).
inline std::string read_request_head(int fd) {
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  return request;
}

// Opens a window of `app` on `url` and waits until its page has loaded.
inline std::shared_ptr<host::WebWindow> open_window(host::App& app, const std::string& label, const std::string& url,
                                                    host::Size size = {640, 480}) {
  host::WindowOptions options;
  options.label = label;
  options.url = url;
  options.inner_size = size;
  auto created = app.handle().create_window(options);
  if (!created) throw std::runtime_error("cannot open window " + label + ": " + created.error().message);
  auto window = *created;
  pump_until([&] { return !webkit_web_view_is_loading(window->web_view()); });
  return window;
}

// The stand-in web client (tests/support/webclient_standin.py) on 127.0.0.1.
class StandinWebClient {
 public:
  explicit StandinWebClient(std::filesystem::path root, int port = 0) : root_(std::move(root)) {
    log_ = root_ / "requests.log";
    host::SpawnOptions options;
    options.program = host::find_program("python3").value_or("/usr/bin/python3");
    options.args = {std::string(KIV_TEST_SUPPORT_DIR) + "/webclient_standin.py",
                    "--port",
                    std::to_string(port),
                    "--root",
                    root_.string(),
                    "--log",
                    log_.string()};
    options.out = host::Stdio::Pipe;
    options.kill_on_drop = true;
    auto started = host::ChildProcess::spawn(options);
    if (!started) throw std::runtime_error("cannot start the stand-in web client: " + started.error().message);
    child_ = std::move(*started);
    const std::string line = read_line(child_->stdout_pipe().get());
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the stand-in web client did not start");
  }

  int port() const { return port_; }
  std::string origin(const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port_);
  }
  const std::filesystem::path& root() const { return root_; }

  std::vector<host::Json> requests() const { return read_json_lines(log_); }

 private:
  std::filesystem::path root_, log_;
  std::unique_ptr<host::ChildProcess> child_;
  int port_ = 0;
};

}  // namespace kiv::test
