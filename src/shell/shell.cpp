#include "shell/shell.hpp"

#include "callout/callout.hpp"
#include "computer/computer.hpp"
#include "config/context.hpp"
#include "exitnode/exitnode.hpp"
#include "host/app.hpp"
#include "host/descriptors.hpp"
#include "host/desktop/deep_link.hpp"
#include "host/desktop/global_shortcut.hpp"
#include "host/desktop/single_instance.hpp"
#include "host/desktop/tray.hpp"
#include "host/errors.hpp"
#include "host/plugins/notifications.hpp"
#include "host/plugins/opener.hpp"
#include "host/plugins/process_service.hpp"
#include "host/plugins/updater.hpp"
#include "server_setup/server_setup.hpp"
#include "shell/deep_links.hpp"
#include "shell/plugins.hpp"
#include "shell/states.hpp"
#include "shell/windows.hpp"

#include <X11/keysym.h>
#include <pthread.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace kiv::shell {
namespace {

constexpr std::size_t kContextStackSize = 8u * 1024u * 1024u;

}  // namespace

// The context is one long run of constant data: it is built on a thread with a big stack.
std::shared_ptr<const config::BuiltinContext> build_context(const ContextBuilder& builder) {
  struct Job {
    const ContextBuilder* builder;
    std::shared_ptr<const config::BuiltinContext> context;
    std::string error;
  } job{&builder, nullptr, {}};
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStackSize);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attributes,
      [](void* data) -> void* {
        auto* job = static_cast<Job*>(data);
        try {
          auto built = (*job->builder)();
          if (built) {
            job->context = std::move(*built);
          } else {
            job->error = std::move(built.error().message);
          }
        } catch (const std::exception& error) {
          job->error = error.what();
        } catch (...) {
          job->error = "unknown failure";
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attributes);
  if (rc != 0) host::fatal("unable to create thread with 8MiB stack: " + host::os_error_text(rc));
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "creating the generated application context panicked: %s\n", job.error.c_str());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return job.context;
}

namespace {

host::CommandPlugin built(std::function<host::CommandPlugin()> factory) {
  try {
    return factory();
  } catch (const std::exception& error) {
    host::fatal(std::string("valid plugin: ") + error.what());
  }
}

const host::Shortcut kQuickLiveShortcut{.control = true, .shift = true, .keysym = XK_1};

void on_quick_live_shortcut(host::AppHost& app, const host::Shortcut& shortcut, host::ShortcutState state) {
  if (shortcut == kQuickLiveShortcut && state == host::ShortcutState::Pressed) quick_live(app);
}

void on_tray_menu(host::AppHost& app, const std::string& id) {
  if (id == "open") {
    host::show_main(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

void on_second_launch(host::AppHost& app, std::vector<std::string> args, std::string /*cwd*/) {
  if (auto* links = app.state().try_get<host::DeepLinks>()) links->take_arguments(args);
  host::show_main(app);
}

// Things the shell keeps for the program's life.
struct ShellResources {
  std::unique_ptr<host::GlobalShortcuts> shortcuts;
  std::unique_ptr<host::TrayEntry> tray;  // none without an indicator library
};

Result<> shell_setup(host::AppHost& app) {
  auto& states = app.state();
  states.manage<QuickLiveState>();
  states.manage<QuickLiveHotkey>();
  states.manage<ShellResources>();
  auto& resources = app.state<ShellResources>();

  // The quick-live shortcut; without it start-up goes on and pages get no hotkey hint.
  auto shortcuts = host::GlobalShortcuts::create(app, on_quick_live_shortcut);
  if (shortcuts && (*shortcuts)->register_shortcut(kQuickLiveShortcut)) {
    resources.shortcuts = std::move(*shortcuts);
    app.state<QuickLiveHotkey>().registered = true;
  }
  // Otherwise start-up goes on without it. No log sink is installed: "quick-live hotkey
  // unavailable: {reason}" goes nowhere.

  states.manage<DownloadsState>();
  states.manage<exitnode::ExitState>();
  states.manage<server_setup::SetupState>();
  states.manage<callout::CalloutState>();
  create_kiv_window(app, "main");

  // Without an indicator library the program runs without a tray (closing main then quits).
  if (host::TrayEntry::library_available()) {
    auto tray = host::TrayEntry::create(
        app, {"main-tray", app.context().product_name, {{"open", "Open KIV"}, {"quit", "Quit KIV"}}, on_tray_menu});
    if (!tray) return std::unexpected(tray.error());
    resources.tray = std::move(*tray);
  } else {
    std::fprintf(stderr,
                 "kiv-desktop: no tray: no application-indicator library could be opened (on Debian: "
                 "libayatana-appindicator3-1); closing the window quits the program\n");
    std::fflush(stderr);
  }

  if (auto* links = states.try_get<host::DeepLinks>()) {
    links->listen([app](const host::Json& urls) { forward_deep_links(app, urls); });
  }
  open_start_link(app);
  return {};
}

// The updater orders versions by the same rules that parse the program's own version.
host::UpdaterOptions updater_options() {
  host::UpdaterOptions options;
  options.compare_versions = [](std::string_view a, std::string_view b) -> std::optional<std::strong_ordering> {
    auto x = parse_semver(a), y = parse_semver(b);
    if (!x || !y) return std::nullopt;
    return compare_precedence(*x, *y);
  };
  options.package_name = config::kPackageName;
  return options;
}

// Closing main hides it while a tray can bring it back. With no tray to show the entry, a hidden
// main would leave a program that only `kill` ends, so closing it quits.
void hide_main_on_close(host::AppHost& app, host::WebWindow& window, host::WindowEvent& event) {
  if (event.kind != host::WindowEvent::Kind::CloseRequested || window.label() != "main") return;
  event.prevent_close = true;
  auto* resources = app.state().try_get<ShellResources>();
  if (resources && resources->tray && resources->tray->has_host()) {
    window.hide();
  } else {
    app.exit(0);
  }
}

}  // namespace

int run(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  // A write to a pipe or socket whose reader has gone fails with an error instead of ending us.
  std::signal(SIGPIPE, SIG_IGN);
  // Every relayed stream costs a descriptor; the common soft limit of 1024 is far below what the
  // system allows us.
  host::raise_descriptor_limit();

  host::AppBuilder builder;
  builder.plugin(host::single_instance_plugin(args, on_second_launch))
      .plugin(host::notification_plugin())
      .plugin(host::opener_plugin())
      .plugin(host::deep_link_plugin({"kiv"}, args))
      .plugin(host::updater_plugin(updater_options()))
      .plugin(host::process_plugin(args));
  builder.plugin(built(kiv_notify_plugin))
      .plugin(built(kiv_window_plugin))
      .plugin(built(kiv_downloads_plugin))
      .plugin(built(kiv_dictation_plugin))
      .plugin(built([] { return exitnode::plugin(); }))
      .plugin(built([] {
        computer::Options options;
        options.driver_vendor_base = config::shipped_settings().driver_vendor_base;
        return computer::plugin(std::move(options));
      }))
      .plugin(built([] { return server_setup::plugin(); }))
      .plugin(built([] { return callout::plugin(); }));
  builder.app_command_handler(app_command).setup(shell_setup).on_window_event(hide_main_on_close);

  auto context = build_context([] { return config::inner(); });
  auto app = builder.build(config::host_context(context));
  if (!app) host::fatal("error while building the application: " + app.error().message);
  return (*app)->run();
}

}  // namespace kiv::shell
