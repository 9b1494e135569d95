#include "shell/plugins.hpp"

#include "host/plugins/notifications.hpp"
#include "host/plugins/opener.hpp"
#include "shell/states.hpp"
#include "shell/windows.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kiv::shell {
namespace {

using host::AppHost;
using host::CommandCall;
using host::Json;

// ---- kiv-downloads: the desktop work, on the UI thread ---------------------------------------

void open_downloads_dir(const AppHost& app) {
  // The outcome is ignored: there is nothing further to fall back to.
  if (const auto& dir = app.dirs().downloads_dir) host::open_path(dir->string());
}

bool file_exists(const std::optional<std::string>& path) {
  std::error_code ignored;
  return path && std::filesystem::exists(*path, ignored);
}

void open_last_download(const AppHost& app, const std::optional<std::string>& path, bool written) {
  // Only a file the engine reported written is opened: never a download still running, one
  // that failed, or whatever else now stands at its proposed destination.
  if (written && file_exists(path) && host::open_path(*path)) return;
  open_downloads_dir(app);
}

void reveal_last_download(const AppHost& app, const std::optional<std::string>& path) {
  if (file_exists(path)) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(*path, error);
    auto canonical = error ? absolute : std::filesystem::canonical(absolute, error);
    if (!error) {
      host::reveal_path(canonical, [app](bool shown) {
        if (!shown) open_downloads_dir(app);
      });
      return;
    }
  }
  open_downloads_dir(app);
}

struct LastDownload {
  std::optional<std::string> path;
  bool written = false;
};

LastDownload last_download(const AppHost& app) {
  auto& downloads = app.state<DownloadsState>();
  std::lock_guard lock(downloads.lock);
  return {downloads.path, downloads.written};
}

// Hands `work` to the UI thread without waiting for it; only the failure to get there is
// answered.
Json hand_to_ui_thread(const AppHost& app, std::function<void()> work) {
  if (auto posted = app.post_to_ui_thread(std::move(work)); !posted) throw host::CommandError(posted.error().message);
  return nullptr;
}

// ---- kiv-window ------------------------------------------------------------------------------

// Building a window waits for the UI thread, so it runs off the worker pool (a blocking command).
// A window that cannot be made fails the call.
void build_window(AppHost& app, const std::string& label) {
  if (auto made = create_kiv_window(app, label); !made) throw host::CommandError(made.error().message);
}

// ---- open_in_browser ----------------------------------------------------------------------------

bool has_prefix(std::string_view text, const std::string& base) {
  // An unset base admits nothing (it would otherwise turn into the bare prefix "/").
  if (base.empty()) return false;
  return text.size() > base.size() && text.compare(0, base.size(), base) == 0 && text[base.size()] == '/';
}

}  // namespace

host::CommandPlugin kiv_notify_plugin() {
  return host::CommandPluginBuilder("kiv-notify")
      .sync("notify",
            [](AppHost& app, const CommandCall& call) -> Json {
              auto title = call.arg<std::string>("title");
              auto body = call.arg<std::string>("body");
              // Accepted for the web client's sake; a desktop notification here has no use for them.
              (void)call.optional_arg<std::string>("channelId");
              (void)call.optional_arg<std::string>("messageId");
              host::send_notification(app.context().product_name, title, body);
              return nullptr;
            })
      .build();
}

host::CommandPlugin kiv_window_plugin() {
  // The auxiliary window numbers: taken and advanced in one atomic step, never reused.
  auto aux_window_seq = std::make_shared<std::atomic<std::uint64_t>>(1);
  return host::CommandPluginBuilder("kiv-window")
      .blocking("new_window",
                [aux_window_seq](AppHost& app, const CommandCall&) -> Json {
                  std::uint64_t n = aux_window_seq->fetch_add(1);
                  build_window(app, "aux-" + std::to_string(n));
                  return nullptr;
                })
      .pooled("quick_live_done",
              [](AppHost& app, const CommandCall& call) -> Json {
                bool restore = call.arg<bool>("restore");
                quick_live_end(app, restore);
                return nullptr;
              })
      .build();
}

host::CommandPlugin kiv_downloads_plugin() {
  return host::CommandPluginBuilder("kiv-downloads")
      .sync("download_location",
            [](AppHost& app, const CommandCall&) -> Json {
              // Written out with any invalid UTF-8 replaced by U+FFFD.
              auto path = last_download(app).path;
              return path ? Json(*path) : Json(nullptr);
            })
      .pooled("open_download",
              [](AppHost& app, const CommandCall&) -> Json {
                auto last = last_download(app);
                return hand_to_ui_thread(app, [app, last] { open_last_download(app, last.path, last.written); });
              })
      .pooled("reveal_downloads",
              [](AppHost& app, const CommandCall&) -> Json {
                auto last = last_download(app);
                return hand_to_ui_thread(app, [app, last] { reveal_last_download(app, last.path); });
              })
      .build();
}

host::CommandPlugin kiv_dictation_plugin() {
  return host::CommandPluginBuilder("kiv-dictation")
      .sync("dictation_available", [](AppHost&, const CommandCall&) -> Json { return false; })
      .sync("dictation_start",
            [](AppHost&, const CommandCall& call) -> Json {
              (void)call.optional_arg<std::string>("locale");
              return nullptr;
            })
      .sync("dictation_stop", [](AppHost&, const CommandCall&) -> Json { return nullptr; })
      .build();
}

bool app_command(host::AppHost& app, const host::CommandCall& call) {
  if (call.invoke_key() != "open_in_browser") return false;
  try {
    auto url = call.arg<std::string>("url");
    const auto& context = app.context();
    if (!has_prefix(url, context.web_client_base) && !has_prefix(url, context.staging_web_client_base)) {
      call.reject("origin not allowed");
      return true;
    }
    open_external(url);
    call.resolve(nullptr);
  } catch (const std::exception& error) {
    call.reject(error.what());
  }
  return true;
}

std::vector<host::CommandPlugin> framework_services() {
  std::vector<host::CommandPlugin> services;
  services.push_back(host::CommandPluginBuilder("single-instance").build());
  services.push_back(host::notification_plugin());
  services.push_back(host::opener_plugin());
  for (const char* name : {"deep-link", "updater", "process"}) {
    services.push_back(host::CommandPluginBuilder(name).build());
  }
  return services;
}

}  // namespace kiv::shell
