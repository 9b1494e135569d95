// The app's lifetime: assembling it, running its setup and its event loop, and ending it.
#include "host/app.hpp"

#include "calls/page_scripts.hpp"
#include "host/errors.hpp"
#include "host/runtime.hpp"
#include "host/ui_thread.hpp"
#include "webview/application.hpp"
#include "webview/web_context.hpp"
#include "webview/window_factory.hpp"

#include <gtk/gtk.h>

#include <future>

namespace kiv::host {

namespace {

// home_dir stays unset when no home is known. The downloads folder is the desktop's configured
// one, else "Downloads" under home, else unset.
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

// Builds the state that both build functions share, without running any hook or touching GTK.
std::shared_ptr<Application> assemble(HostContext context, std::vector<CommandPlugin> plugins,
                                      AppCommandHandler app_command, SetupStep setup, WindowEventHandler window_event,
                                      bool headless) {
  auto shared = std::make_shared<Application>();
  // Must come before the next line, which moves the context and its identifier away.
  shared->dirs = resolve_dirs(context.identifier);
  shared->context = std::move(context);
  shared->headless = headless;
  shared->runtime = std::make_unique<Runtime>();
  // Core plugins go first, so their setup hooks and page scripts run ahead of those the app adds.
  auto all_plugins = core_plugins();
  for (auto& plugin : plugins) all_plugins.push_back(std::move(plugin));
  shared->router = CallRouter(std::move(all_plugins), std::move(app_command));
  shared->setup = std::move(setup);
  shared->window_event = std::move(window_event);
  // The bridge script leads because later scripts use what it sets up. Each one is joined with a
  // newline, which ends a trailing line comment, and a semicolon, without which a script starting
  // with "(" could parse as a call on the one before.
  shared->page_scripts = bridge_script();
  for (const auto& plugin : shared->router.plugins()) {
    for (const auto& script : plugin.page_scripts()) shared->page_scripts += "\n;" + script;
  }
  return shared;
}

// Runs the hooks in plugin order and stops at the first failure, whose message gets the plugin's
// name in front.
Result<> run_setup_hooks(const std::shared_ptr<Application>& shared) {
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

// The calling thread becomes the UI thread, so run must be called on it too. The builder's members
// are moved out, which makes a builder good for one build.
Result<std::unique_ptr<App>> AppBuilder::build(HostContext context) {
  mark_ui_thread();
  auto shared = assemble(std::move(context), std::move(plugins_), std::move(app_command_), std::move(setup_),
                         std::move(window_event_), /*headless=*/false);
  // Plugin hooks run before GTK starts: a second launch ends in one of them without ever
  // opening the display.
  if (auto done = run_setup_hooks(shared); !done) return std::unexpected(done.error());
  // This App has no web context; run sees that and returns the exit code without entering GTK.
  if (shared->exiting) return std::make_unique<App>(shared);
  // gtk_init would end the process when there is no display; the check variant lets us return an
  // error.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  install_web_context(shared);
  WindowFactory::install_default_icon(shared);
  return std::make_unique<App>(shared);
}

// Runs the plugin hooks but neither starts GTK nor runs the app's own setup step.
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
  // The hooks below are sent to the UI thread, so that thread must have marked itself first.
  ready.wait();
  Result<> done;
  // The lambda writes to a local by reference and the next line reads it, so this relies on the
  // call returning only after the hooks have run.
  run_on_ui_thread([&] { done = run_setup_hooks(shared); });
  if (!done) return std::unexpected(done.error());
  return std::make_unique<App>(shared);
}

App::App(std::shared_ptr<Application> application) : application_(std::move(application)) {}

// The loop thread uses the loop through a raw pointer, so it is told to quit and joined before the
// loop is freed. The runtime stops last.
App::~App() {
  if (application_->headless_loop) {
    g_main_loop_quit(application_->headless_loop.get());
    if (application_->headless_thread.joinable()) application_->headless_thread.join();
    application_->headless_loop.reset();
  }
  application_->runtime->stop();
}

void App::invoke(std::string invoke_key, Json args, std::string window_label, CallOrigin origin,
                 std::function<void(bool ok, std::string body)> done) {
  // Braced initialisers are evaluated left to right: the label is copied into the first field
  // before it is moved into the second. Swapping the two would leave the first one empty.
  IncomingCall call{{InvokeKey(std::move(invoke_key)), window_label, std::move(window_label), std::move(origin)},
                    std::move(args),
                    Responder(std::move(done))};
  application_->router.post(handle(), std::move(call));
}

int App::run() {
  auto shared = application_;
  // A setup hook ended the launch before the display was opened.
  if (shared->exiting && !shared->web_context) return shared->exit_code;
  // Queued rather than called here, so the app's setup step runs inside the live main loop, where
  // it can open windows. The raw pointer holds because shared lives until run returns.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* app = static_cast<Application*>(data);
        if (app->setup) {
          AppHost handle(app->shared_from_this());
          if (auto done = app->setup(handle); !done) fatal("Failed to setup app: " + done.error().message);
        }
        return G_SOURCE_REMOVE;
      },
      shared.get(), nullptr);
  // exiting may already be set here, and a loop entered then might never be told to quit.
  if (!shared->exiting) gtk_main();
  // Close every window so the engine can write what it still holds (local storage, cookies).
  for (const auto& window : AppHost(shared).windows()) window->destroy();
  while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
  // The queue closes only after the drain above, so window teardown can still post to it.
  close_ui_thread_queue();
  return shared->exit_code;
}

// Stores the code and the flag at once and leaves the loop later, on the UI thread, so the caller
// goes on running after this returns.
void AppHost::exit(int code) const {
  application_->exit_code = code;
  application_->exiting = true;
  if (application_->headless) return;
  host::post_to_ui_thread([] {
    // The posted work may run outside gtk_main, where gtk_main_quit would be an error; run checks
    // exiting before it enters the loop.
    if (gtk_main_level() > 0) gtk_main_quit();
  });
}

}  // namespace kiv::host
