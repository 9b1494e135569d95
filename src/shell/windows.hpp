// The web-client windows and the small window operations the shell shares.
#pragma once

#include "host/app.hpp"

#include <string>
#include <string_view>

namespace kiv::shell {

inline constexpr const char* kUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 "
    "Safari/605.1.15";
inline constexpr const char* kQuickLiveHotkeyText = "Ctrl+Shift+1";
// The boot page's outer background (splash/index.html): web-client windows show it from their
// first frame.
inline constexpr const char* kBootPageBackground = "#0b0b0e";

// The web client's origin ("https://kiv.example"), the only one web-client windows show.
std::string web_client_origin(const host::AppHost& app);

// How a web-client window is made: the boot page, kept on the web client's origin.
host::WindowOptions kiv_window_options(host::AppHost& app, const std::string& label);

// Makes one web-client window on the boot page.
Result<> create_kiv_window(host::AppHost& app, const std::string& label);

// The download handler of every web-client window.
bool record_download(host::AppHost& app, const host::DownloadEvent& event);

// Hands a URL to the desktop's opener (`xdg-open`, no shell); never waits, never reports.
void open_external(std::string_view target);

// What a web-client window does not show itself: an http or https page of another site goes to
// the default browser, a mailto: or tel: link to the desktop's handler; anything else is dropped.
void open_elsewhere(std::string_view url);

// Shows `main` and tells its page about a deep link.
void handle_deep_link(const host::AppHost& app, std::string_view url);

// The quick-live shortcut's action, and the end of the session.
void quick_live(const host::AppHost& app);
void quick_live_end(const host::AppHost& app, bool restore);

}  // namespace kiv::shell
