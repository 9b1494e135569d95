// The application: its builder, the handle every command and task receives, and the services
// the host offers them.
#pragma once

#include "admission.hpp"
#include "command.hpp"
#include "json.hpp"
#include "state_registry.hpp"
#include "task.hpp"
#include "window.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace asio {
class any_io_executor;
}  // namespace asio

namespace kiv::host {

// One answer of our page scheme.
struct PageResponse {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Where the host serves its own pages from: answers a request URL of the page scheme, given
// the origin of the window that asked.
struct PageSource {
  std::function<PageResponse(std::string_view request_url, std::string_view window_origin)> serve;
};

// What the host needs of the program's built-in data.
struct HostContext {
  std::string product_name;  // window titles, tray tooltip
  std::string version;       // plugin:app|version
  std::string identifier;    // names the per-user directories
  // The default window icon: 8-bit RGBA, rows from the top.
  std::vector<std::uint8_t> icon_rgba;
  int icon_width = 0, icon_height = 0;
  PageSource pages;
  AdmissionHook admission;
  // The hosted web client's base URLs (scheme and host, no trailing slash).
  std::string web_client_base;
  std::string staging_web_client_base;
  // The release feed: its endpoint templates (with {{target}}, {{arch}} and
  // {{current_version}} still in them) and the update key, Base64 of a minisign public-key file.
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
};

// Monitors and the pointer are reported in physical (device) pixels of the desktop's global
// space; a monitor's logical pixels are its physical ones divided by its scale factor. Windows
// are moved and sized in logical pixels.
struct Monitor {
  std::string name;
  Rect geometry;   // physical pixels
  Rect work_area;  // physical pixels: the part not taken by panels and docks
  double scale_factor = 1;
};

struct AppDirs {
  std::filesystem::path config_dir;  // $XDG_CONFIG_HOME/<identifier>
  std::filesystem::path data_dir;    // $XDG_DATA_HOME/<identifier>
  std::optional<std::filesystem::path> downloads_dir;
  std::optional<std::filesystem::path> home_dir;
};

// Our own page scheme, under which the host serves its local pages, and their origin.
inline constexpr const char* kPageScheme = "kivapp";
inline constexpr const char* kPageOrigin = "kivapp://localhost";

// The cheap handle to the running application.
class AppHost {
 public:
  explicit AppHost(std::shared_ptr<Application> application) : application_(std::move(application)) {}

  std::shared_ptr<WebWindow> find_window(std::string_view label) const;
  std::vector<std::shared_ptr<WebWindow>> windows() const;
  // Builds a window on the UI thread (hops there and waits when called elsewhere). Fails when
  // the label is taken or the window cannot be made.
  Result<std::shared_ptr<WebWindow>> create_window(WindowOptions options);
  // The window labelled `options.label`, built from `options` when there is none. Lookup and
  // build are one step on the UI thread, so callers racing for one label get one window.
  Result<std::shared_ptr<WebWindow>> find_or_create_window(WindowOptions options) const;

  StateRegistry& state() const;
  template <class T>
  T& state() const {
    return state().get<T>();
  }

  // Emits to that event's listeners in every web view; false when delivery could not be queued.
  bool emit(std::string_view event, const Json& payload) const;
  bool emit_to(std::string_view window_label, std::string_view event, const Json& payload) const;
  // The same with the payload already written as JSON text, for records whose field order is
  // fixed (nlohmann objects keep keys sorted). `received`, when given, runs once every listening
  // page has run its delivery (or could not), on whatever thread that happens; an emitter uses it
  // to hold back while pages lag behind.
  bool emit_json_text(std::string_view event, std::string payload_json, std::function<void()> received = {}) const;

  Result<> post_to_ui_thread(std::function<void()> work) const;
  void start_task(Task<void> task) const;
  asio::any_io_executor executor() const;

  const HostContext& context() const;
  const AppDirs& dirs() const;

  std::vector<Monitor> monitors() const;
  std::optional<Monitor> primary_monitor() const;
  std::optional<Position> cursor_position() const;  // physical pixels

  // The window that reports focus, else `main`.
  std::shared_ptr<WebWindow> focused_or_main() const;

  // Ends the event loop; run() then ends the process with `code`.
  void exit(int code) const;

  // Sees every event emitted, before delivery to pages (for tests and benchmarks).
  using EventTap = std::function<void(std::string_view event, const std::string& payload_json)>;
  void add_event_tap(EventTap tap) const;

  std::shared_ptr<Application> application() const { return application_; }

 private:
  std::shared_ptr<Application> application_;
};

// show, unminimize and focus, in that order, each error ignored.
void show_window(WebWindow& window);
void show_main(const AppHost& app);
// Evaluates `window.dispatchEvent(new CustomEvent(name, { detail }))`; the detail is written
// as JSON, never spliced as text.
void dispatch_dom_event(WebWindow& window, std::string_view name, const Json& detail);
// The same, but only into a page of `origin` that has finished loading. The page is judged in
// itself at the moment of dispatch, where its own scripts cannot change what it is judged by.
// `done`, when given, learns on the UI thread whether the event was dispatched (not when the
// window is gone or the application has stopped).
void dispatch_dom_event_to(WebWindow& window, std::string_view origin, std::string_view name, const Json& detail,
                           std::function<void(bool dispatched)> done = {});

using AppCommandHandler = std::function<bool(AppHost&, const CommandCall&)>;
using SetupStep = std::function<Result<>(AppHost&)>;
using WindowEventHandler = std::function<void(AppHost&, WebWindow&, WindowEvent&)>;

class App;

class AppBuilder {
 public:
  AppBuilder();
  // Command plugins, framework ones first; setup hooks run at build in this order.
  AppBuilder& plugin(CommandPlugin plugin);
  AppBuilder& app_command_handler(AppCommandHandler handler);
  AppBuilder& setup(SetupStep step);
  AppBuilder& on_window_event(WindowEventHandler handler);
  // Runs the plugins' setup hooks, starts GTK and the web context. A hook that ends the launch
  // (AppHost::exit, for example after handing it over to the running instance) stops the
  // hooks there, and the app's run() then ends at once with that status, no display opened.
  Result<std::unique_ptr<App>> build(HostContext context);
  // The same without GTK: commands, tasks, state and events work, windows do not exist. For
  // tests of command plugins.
  Result<std::unique_ptr<App>> build_headless(HostContext context);

 private:
  std::vector<CommandPlugin> plugins_;
  AppCommandHandler app_command_;
  SetupStep setup_;
  WindowEventHandler window_event_;
};

class App {
 public:
  explicit App(std::shared_ptr<Application> application);
  ~App();
  AppHost handle() const { return AppHost(application_); }
  // Calls a command as a page in `window_label` with `origin` would, and delivers the answer
  // to `done` (on whatever thread answers). For tests of command plugins.
  void invoke(std::string invoke_key, Json args, std::string window_label, CallOrigin origin,
              std::function<void(bool ok, std::string body)> done);
  // Runs the event loop; the setup step runs first, once the loop is ready. Returns the exit
  // code asked for by AppHost::exit.
  int run();

 private:
  std::shared_ptr<Application> application_;
};

}  // namespace kiv::host
