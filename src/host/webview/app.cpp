#include "host/app.hpp"

#include "calls/page_channel.hpp"
#include "calls/page_scripts.hpp"
#include "host/runtime.hpp"
#include "webview/app_shared.hpp"
#include "webview/call_channel.hpp"
#include "host/errors.hpp"
#include "host/ui_thread.hpp"
#include "webview/web_context.hpp"
#include "webview/window_factory.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>

namespace kiv::host {

// ---- AppShared ------------------------------------------------------------------------------

void AppShared::forget_listeners(std::string_view window_label) {
  std::lock_guard lock(listeners_mutex);
  auto it = listeners.find(window_label);
  if (it != listeners.end()) listeners.erase(it);
}

void AppShared::add_listener(const std::string& window_label, Listener listener) {
  std::lock_guard lock(listeners_mutex);
  auto& list = listeners[window_label];
  std::erase_if(list, [&](const Listener& l) { return l.document == listener.document && l.id == listener.id; });
  list.push_back(std::move(listener));
}

void AppShared::remove_listener(std::string_view window_label, std::string_view document, std::uint64_t id) {
  std::lock_guard lock(listeners_mutex);
  auto it = listeners.find(window_label);
  if (it == listeners.end()) return;
  std::erase_if(it->second, [&](const Listener& l) { return l.document == document && l.id == id; });
}

void AppShared::deliver_event(std::string_view only_label, std::string_view event, const std::string& payload_json,
                              const std::shared_ptr<void>& receipt) {
  // Find the listeners first, then send without holding the lock: one message per window and
  // document, whose relay passes the events on only inside that document (see relay_script).
  struct Target {
    std::string label, document, origin;
    std::vector<std::uint64_t> ids;
  };
  std::vector<Target> targets;
  {
    std::lock_guard lock(listeners_mutex);
    for (const auto& [label, list] : listeners) {
      if (!only_label.empty() && label != only_label) continue;
      for (const auto& listener : list) {
        if (listener.event != event) continue;
        auto same = std::find_if(targets.begin(), targets.end(), [&](const Target& t) {
          return t.label == label && t.document == listener.document && t.origin == listener.origin;
        });
        if (same == targets.end()) same = targets.insert(targets.end(), Target{label, listener.document, listener.origin, {}});
        same->ids.push_back(listener.id);
      }
    }
  }
  const std::string event_literal = json_string_literal(event);
  for (const auto& target : targets) {
    std::shared_ptr<WebWindow> window;
    {
      std::lock_guard lock(windows_mutex);
      auto it = windows.find(target.label);
      if (it != windows.end()) window = it->second;
    }
    if (!window) continue;
    std::string batch = "[";
    for (std::size_t i = 0; i < target.ids.size(); ++i) {
      if (i > 0) batch += ",";
      batch += "{\"event\":" + event_literal + ",\"id\":" + std::to_string(target.ids[i]) + ",\"payload\":" + payload_json + "}";
    }
    batch += "]";
    // The receipt goes with the page's answer, or with the work when the page is gone.
    auto send = [window, document = target.document, origin = target.origin, batch = std::move(batch), receipt] {
      WebKitWebView* view = window->web_view();
      if (!view) return;
      send_events(view, document, origin, batch, [receipt] {});
    };
    run_or_post_to_ui_thread(std::move(send));
  }
}

// ---- AppHost --------------------------------------------------------------------------------

std::shared_ptr<WebWindow> AppHost::find_window(std::string_view label) const {
  std::lock_guard lock(shared_->windows_mutex);
  auto it = shared_->windows.find(label);
  return it == shared_->windows.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<WebWindow>> AppHost::windows() const {
  std::lock_guard lock(shared_->windows_mutex);
  std::vector<std::shared_ptr<WebWindow>> out;
  for (const auto& [label, window] : shared_->windows) out.push_back(window);
  return out;
}

namespace {
// Builds the window on the UI thread, where every window is built; with `reuse`, a window that
// already has the label is answered instead, looked up in the same step.
Result<std::shared_ptr<WebWindow>> build_window(const std::shared_ptr<AppShared>& shared, WindowOptions options,
                                                bool reuse) {
  if (shared->headless) return fail("windows are not available in a headless application");
  try {
    return run_on_ui_thread([&]() -> Result<std::shared_ptr<WebWindow>> {
      if (reuse) {
        if (auto found = AppHost(shared).find_window(options.label)) return found;
      }
      return WindowFactory::create(shared, std::move(options));
    });
  } catch (const std::exception& hop_error) {
    return fail(hop_error.what());
  }
}
}  // namespace

Result<std::shared_ptr<WebWindow>> AppHost::create_window(WindowOptions options) {
  return build_window(shared_, std::move(options), false);
}

Result<std::shared_ptr<WebWindow>> AppHost::find_or_create_window(WindowOptions options) const {
  if (auto found = find_window(options.label)) return found;
  return build_window(shared_, std::move(options), true);
}

StateRegistry& AppHost::state() const { return shared_->states; }

bool AppHost::emit(std::string_view event, const Json& payload) const { return emit_json_text(event, dump_json(payload)); }

std::shared_ptr<void> call_on_release(std::function<void()> done) {
  if (!done) return nullptr;
  struct CallOnRelease {
    std::function<void()> done;
    ~CallOnRelease() { done(); }
  };
  auto guard = std::make_shared<CallOnRelease>();
  guard->done = std::move(done);
  return guard;
}

bool AppHost::emit_json_text(std::string_view event, std::string payload_json, std::function<void()> received) const {
  auto receipt = call_on_release(std::move(received));
  std::vector<EventTap> taps;
  {
    std::lock_guard lock(shared_->listeners_mutex);
    taps = shared_->taps;
  }
  for (const auto& tap : taps) tap(event, payload_json);
  if (shared_->headless) return true;
  auto shared = shared_;
  return host::post_to_ui_thread(
             [shared, event = std::string(event), payload_json = std::move(payload_json), receipt = std::move(receipt)] {
               shared->deliver_event({}, event, payload_json, receipt);
             })
      .has_value();
}

bool AppHost::emit_to(std::string_view window_label, std::string_view event, const Json& payload) const {
  std::string payload_json = dump_json(payload);
  if (shared_->headless) return true;
  auto shared = shared_;
  return host::post_to_ui_thread(
             [shared, label = std::string(window_label), event = std::string(event), payload_json = std::move(payload_json)] {
               shared->deliver_event(label, event, payload_json);
             })
      .has_value();
}

void AppHost::add_event_tap(EventTap tap) const {
  std::lock_guard lock(shared_->listeners_mutex);
  shared_->taps.push_back(std::move(tap));
}

Result<> AppHost::post_to_ui_thread(std::function<void()> work) const {
  return host::post_to_ui_thread(std::move(work));
}

void AppHost::start_task(Task<void> task) const { shared_->runtime->start(std::move(task)); }

asio::any_io_executor AppHost::executor() const { return shared_->runtime->executor(); }

const HostContext& AppHost::context() const { return shared_->context; }

const AppDirs& AppHost::dirs() const { return shared_->dirs; }

std::vector<Monitor> AppHost::monitors() const {
  if (shared_->headless) return {};
  return run_on_ui_thread([] {
    std::vector<Monitor> out;
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return out;
    int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i) {
      GdkMonitor* monitor = gdk_display_get_monitor(display, i);
      Monitor m;
      if (const char* model = gdk_monitor_get_model(monitor)) m.name = model;
      GdkRectangle geometry, work_area;
      gdk_monitor_get_geometry(monitor, &geometry);
      gdk_monitor_get_workarea(monitor, &work_area);
      // GDK speaks in its own (logical) pixels: one scale for the whole display on X11.
      const int scale = gdk_monitor_get_scale_factor(monitor);
      m.geometry = {geometry.x * scale, geometry.y * scale, geometry.width * scale, geometry.height * scale};
      m.work_area = {work_area.x * scale, work_area.y * scale, work_area.width * scale, work_area.height * scale};
      m.scale_factor = scale;
      out.push_back(std::move(m));
    }
    return out;
  });
}

std::optional<Monitor> AppHost::primary_monitor() const {
  auto all = monitors();
  if (all.empty()) return std::nullopt;
  if (shared_->headless) return all.front();
  int primary = run_on_ui_thread([] {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor) return -1;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      if (gdk_display_get_monitor(display, i) == monitor) return i;
    }
    return -1;
  });
  if (primary < 0 || static_cast<std::size_t>(primary) >= all.size()) return std::nullopt;
  return all[static_cast<std::size_t>(primary)];
}

std::optional<Position> AppHost::cursor_position() const {
  if (shared_->headless) return std::nullopt;
  return run_on_ui_thread([]() -> std::optional<Position> {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return std::nullopt;
    GdkSeat* seat = gdk_display_get_default_seat(display);
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::nullopt;
    GdkScreen* screen = nullptr;
    double x = 0, y = 0;
    gdk_device_get_position_double(pointer, &screen, &x, &y);
    const int scale = screen ? gdk_window_get_scale_factor(gdk_screen_get_root_window(screen)) : 1;
    return Position{x * scale, y * scale};
  });
}

std::shared_ptr<WebWindow> AppHost::focused_or_main() const {
  for (const auto& window : windows()) {
    if (window->is_focused().value_or(false)) return window;
  }
  return find_window("main");
}

void AppHost::exit(int code) const {
  shared_->exit_code = code;
  shared_->exiting = true;
  if (shared_->headless) return;
  host::post_to_ui_thread([] {
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

// ---- Window helpers -------------------------------------------------------------------------

void show_window(WebWindow& window) {
  window.show();
  window.unminimize();
  window.set_focus();
}

void show_main(const AppHost& app) {
  if (auto main = app.find_window("main")) show_window(*main);
}

void dispatch_dom_event(WebWindow& window, std::string_view name, const Json& detail) {
  window.eval("window.dispatchEvent(new CustomEvent(" + json_string_literal(name) + ", { detail: " +
              dump_json(detail) + " }))");
}

void dispatch_dom_event_to(WebWindow& window, std::string_view origin, std::string_view name, const Json& detail,
                           std::function<void(bool dispatched)> done) {
  // Run in our isolated world: there self.origin and the document's state are the document's
  // own, whatever the page has done to its globals. Listeners in the page still get the event,
  // its detail copied across.
  std::string script = "(() => { if (self.origin !== " + json_string_literal(origin) +
                       " || document.readyState !== 'complete') return false; dispatchEvent(new CustomEvent(" +
                       json_string_literal(name) + ", { detail: " + dump_json(detail) + " })); return true; })()";
  evaluate_in_bridge_world(window.shared_from_this(), std::move(script), [done = std::move(done)](std::optional<Json> value) {
    if (done) done(value && value->is_boolean() && value->get<bool>());
  });
}

// ---- Building and running -------------------------------------------------------------------

namespace {

AppDirs resolve_dirs(const std::string& identifier) {
  AppDirs dirs;
  dirs.config_dir = std::filesystem::path(g_get_user_config_dir()) / identifier;
  dirs.data_dir = std::filesystem::path(g_get_user_data_dir()) / identifier;
  const char* home = g_get_home_dir();
  if (home && *home) dirs.home_dir = home;
  if (const char* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD)) {
    dirs.downloads_dir = downloads;
  } else if (dirs.home_dir) {
    dirs.downloads_dir = *dirs.home_dir / "Downloads";
  }
  return dirs;
}

std::shared_ptr<AppShared> assemble(HostContext context, std::vector<CommandPlugin> plugins, AppCommandHandler app_command,
                                    SetupStep setup, WindowEventHandler window_event, bool headless) {
  auto shared = std::make_shared<AppShared>();
  shared->dirs = resolve_dirs(context.identifier);
  shared->context = std::move(context);
  shared->headless = headless;
  shared->runtime = std::make_unique<Runtime>();
  auto all_plugins = core_plugins();
  for (auto& plugin : plugins) all_plugins.push_back(std::move(plugin));
  shared->router = CallRouter(std::move(all_plugins), std::move(app_command));
  shared->setup = std::move(setup);
  shared->window_event = std::move(window_event);
  shared->page_scripts = bridge_script();
  for (const auto& plugin : shared->router.plugins()) {
    for (const auto& script : plugin.page_scripts()) shared->page_scripts += "\n;" + script;
  }
  return shared;
}

Result<> run_setup_hooks(const std::shared_ptr<AppShared>& shared) {
  AppHost app(shared);
  for (const auto& plugin : shared->router.plugins()) {
    if (!plugin.setup_hook()) continue;
    if (auto done = plugin.setup_hook()(app); !done) return fail("plugin " + plugin.name() + ": ", done.error());
    // The hook ended this launch (it handed it over): nothing more is set up.
    if (shared->exiting) break;
  }
  return {};
}

}  // namespace

AppBuilder::AppBuilder() = default;

AppBuilder& AppBuilder::plugin(CommandPlugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
AppBuilder& AppBuilder::app_command_handler(AppCommandHandler handler) {
  app_command_ = std::move(handler);
  return *this;
}
AppBuilder& AppBuilder::setup(SetupStep step) {
  setup_ = std::move(step);
  return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHandler handler) {
  window_event_ = std::move(handler);
  return *this;
}

Result<std::unique_ptr<App>> AppBuilder::build(HostContext context) {
  mark_ui_thread();
  auto shared = assemble(std::move(context), std::move(plugins_), std::move(app_command_), std::move(setup_),
                         std::move(window_event_), /*headless=*/false);
  // Plugin hooks run before GTK starts: a second launch ends in one of them without ever
  // opening the display.
  if (auto done = run_setup_hooks(shared); !done) return std::unexpected(done.error());
  if (shared->exiting) return std::make_unique<App>(shared);
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  install_web_context(shared);
  WindowFactory::install_default_icon(shared);
  return std::make_unique<App>(shared);
}

Result<std::unique_ptr<App>> AppBuilder::build_headless(HostContext context) {
  auto shared = assemble(std::move(context), std::move(plugins_), std::move(app_command_), std::move(setup_),
                         std::move(window_event_), /*headless=*/true);
  // A private main context on a thread of its own plays the UI thread.
  shared->headless_loop.reset(g_main_loop_new(nullptr, FALSE));
  std::promise<void> started;
  auto ready = started.get_future();
  shared->headless_thread = std::thread([loop = shared->headless_loop.get(), &started] {
    mark_ui_thread();
    started.set_value();
    g_main_loop_run(loop);
  });
  ready.wait();
  Result<> done;
  run_on_ui_thread([&] { done = run_setup_hooks(shared); });
  if (!done) return std::unexpected(done.error());
  return std::make_unique<App>(shared);
}

App::App(std::shared_ptr<AppShared> shared) : shared_(std::move(shared)) {}

App::~App() {
  if (shared_->headless_loop) {
    g_main_loop_quit(shared_->headless_loop.get());
    if (shared_->headless_thread.joinable()) shared_->headless_thread.join();
    shared_->headless_loop.reset();
  }
  shared_->runtime->stop();
}

void App::invoke(std::string invoke_key, Json args, std::string window_label, CallOrigin origin,
                 std::function<void(bool ok, std::string body)> done) {
  IncomingCall call{{InvokeKey(std::move(invoke_key)), window_label, std::move(window_label), std::move(origin)},
                    std::move(args), Responder(std::move(done))};
  shared_->router.post(handle(), std::move(call));
}

int App::run() {
  auto shared = shared_;
  // A setup hook ended the launch before the display was opened.
  if (shared->exiting && !shared->web_context) return shared->exit_code;
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* app = static_cast<AppShared*>(data);
        if (app->setup) {
          AppHost handle(app->shared_from_this());
          if (auto done = app->setup(handle); !done) fatal("Failed to setup app: " + done.error().message);
        }
        return G_SOURCE_REMOVE;
      },
      shared.get(), nullptr);
  if (!shared->exiting) gtk_main();
  // Close every window so the engine can write what it still holds (local storage, cookies).
  for (const auto& window : AppHost(shared).windows()) window->destroy();
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  close_ui_thread_queue();
  return shared->exit_code;
}

}  // namespace kiv::host
