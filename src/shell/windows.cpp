#include "shell/windows.hpp"

#include "base/origin.hpp"
#include "host/process.hpp"
#include "shell/link_mailbox.hpp"
#include "shell/states.hpp"

#include <cctype>

namespace kiv::shell {

namespace {

LinkMailbox& link_mailbox(const host::AppHost& app) {
  app.state().manage<LinkMailbox>();
  return app.state<LinkMailbox>();
}

// Tries one deep link in `main`'s page; a refusal is kept or tried again as the mailbox says.
void try_link(const host::AppHost& app, LinkMailbox::Attempt attempt) {
  auto main = app.find_window("main");
  if (!main) return;
  std::string link = attempt.link;
  host::dispatch_dom_event_to(*main, web_client_origin(app), "kiv-deeplink", host::Json(std::move(link)),
                              [app, attempt = std::move(attempt)](bool dispatched) mutable {
                                if (dispatched) return;
                                if (auto again = link_mailbox(app).refused(std::move(attempt)))
                                  try_link(app, std::move(*again));
                              });
}

void on_page_loaded(host::AppHost& app, host::WebWindow& window) {
  if (window.label() != "main") return;
  if (auto waiting = link_mailbox(app).page_loaded()) try_link(app, std::move(*waiting));
}

}  // namespace

std::string web_client_origin(const host::AppHost& app) {
  return Origin::of(app.context().web_client_base).serialize();
}

host::WindowOptions kiv_window_options(host::AppHost& app, const std::string& label) {
  host::WindowOptions options;
  options.label = label;
  options.url = "index.html";
  options.title = app.context().product_name;
  options.inner_size = host::Size{1280, 820};
  options.min_inner_size = host::Size{380, 500};
  options.user_agent = kUserAgent;
  options.drag_drop = false;
  options.download_handler = record_download;
  const std::string origin = web_client_origin(app);
  if (app.state<QuickLiveHotkey>().registered) {
    // Only the web client learns the keys; read at document start, before any script of the
    // page could change what the origin reads as.
    options.init_scripts.push_back("if (self.origin === " + host::json_string_literal(origin) +
                                   ") window.__KIV_QUICK_LIVE_HOTKEY__ = \"" + kQuickLiveHotkeyText + "\";");
  }
  // The window shows the web client and nothing else: other sites open in the desktop's browser.
  options.home = host::HomeOrigin{origin, [](host::AppHost&, const std::string& url) { open_elsewhere(url); }};
  options.on_page_loaded = on_page_loaded;
  // Frameless: the web client draws its own title bar and moves the window by drag regions.
  options.decorations = false;
  options.background = kBootPageBackground;
  return options;
}

Result<> create_kiv_window(host::AppHost& app, const std::string& label) {
  if (auto window = app.create_window(kiv_window_options(app, label)); !window) {
    return fail("failed to create window " + label + ": ", window.error());
  }
  return {};
}

bool record_download(host::AppHost& app, const host::DownloadEvent& event) {
  auto& downloads = app.state<DownloadsState>();
  if (event.kind == host::DownloadEvent::Kind::Requested) {
    // Only what the web client's own pages start is saved, and so can become the last download:
    // a page of another site framed in it cannot put files in the Downloads folder.
    if (event.page_origin != web_client_origin(app)) return false;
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

void open_elsewhere(std::string_view url) {
  const auto colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "http" || scheme == "https" || scheme == "mailto" || scheme == "tel") open_external(url);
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
  // The link is handed over as a JSON string, so any character arrives as it was; it goes only
  // to the web client, and waits while `main` shows anything else.
  try_link(app, link_mailbox(app).arrived(std::string(url)));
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
  host::dispatch_dom_event_to(*main, web_client_origin(app), "kiv-hotkey", host::Json("quick-live"));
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
