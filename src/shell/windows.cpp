#include "shell/windows.hpp"

#include "host/process.hpp"
#include "shell/states.hpp"

namespace kiv::shell {

Result<> create_kiv_window(host::AppHost& app, const std::string& label) {
  host::WindowOptions options;
  options.label = label;
  options.url = "index.html";
  options.title = app.context().product_name;
  options.inner_size = host::Size{1280, 820};
  options.min_inner_size = host::Size{380, 500};
  options.user_agent = kUserAgent;
  options.drag_drop = false;
  options.download_handler = record_download;
  if (app.state<QuickLiveHotkey>().registered) {
    options.init_scripts.push_back(std::string("window.__KIV_QUICK_LIVE_HOTKEY__ = \"") + kQuickLiveHotkeyText + "\";");
  }
  // Frameless: the web client draws its own title bar and moves the window by drag regions.
  options.decorations = false;
  options.background = kBootPageBackground;
  if (auto window = app.create_window(std::move(options)); !window) {
    return fail("failed to create window " + label + ": ", window.error());
  }
  return {};
}

bool record_download(host::AppHost& app, const host::DownloadEvent& event) {
  auto& downloads = app.state<DownloadsState>();
  if (event.kind == host::DownloadEvent::Kind::Requested) {
    std::lock_guard lock(downloads.lock);
    downloads.path = event.path;
    downloads.written = false;
  } else if (event.success && event.path) {
    std::lock_guard lock(downloads.lock);
    downloads.path = event.path;
    downloads.written = true;
  }
  return true;
}

void open_external(std::string_view target) {
  auto program = host::find_program("xdg-open");
  if (!program) return;
  host::SpawnOptions options;
  options.program = *program;
  options.args = {std::string(target)};
  options.in = host::Stdio::Inherit;
  host::spawn_detached(options);
}

void handle_deep_link(const host::AppHost& app, std::string_view url) {
  auto main = app.find_window("main");
  if (!main) return;
  host::show_window(*main);
  // The link is handed over as a JSON string, so any character arrives as it was.
  host::dispatch_dom_event(*main, "kiv-deeplink", host::Json(std::string(url)));
}

void quick_live(const host::AppHost& app) {
  auto main = app.find_window("main");
  if (!main) return;
  auto& state = app.state<QuickLiveState>();
  {
    // Held across the two window questions, which the UI thread answers: no UI-thread code
    // ever waits for this lock.
    std::lock_guard lock(state.lock);
    if (!state.fields.active) {
      std::optional<QuickRestore> restore;
      if (!main->is_visible().value_or(true)) {
        restore = QuickRestore::Hidden;
      } else if (main->is_minimized().value_or(false)) {
        restore = QuickRestore::Minimized;
      }
      state.fields.restore = restore;
    }
    state.fields.active = true;
  }
  host::show_window(*main);
  main->eval("window.dispatchEvent(new CustomEvent('kiv-hotkey', { detail: 'quick-live' }))");
}

void quick_live_end(const host::AppHost& app, bool restore) {
  auto& state = app.state<QuickLiveState>();
  std::optional<QuickRestore> recorded;
  {
    std::lock_guard lock(state.lock);
    recorded = state.fields.restore;
    state.fields = {};
  }
  if (!restore || !recorded) return;
  auto main = app.find_window("main");
  if (!main) return;
  if (*recorded == QuickRestore::Hidden) {
    main->hide();
  } else {
    main->minimize();
  }
}

}  // namespace kiv::shell
