// The opener: paths and URLs handed to the desktop's default handler, files shown in the file
// manager, and the opener's commands for pages.
#pragma once

#include "host/command.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kiv::host {

// Opens a path (or a URL) with the desktop's default handler: `xdg-open` with the target as its
// one argument, no shell, started detached. Returns the failure to start it, if any.
Result<> open_path(std::string_view target);

// Asks the file manager (org.freedesktop.FileManager1.ShowItems on the session bus) to show
// `path` selected in its folder. Never blocks: `done` runs later on the UI thread with whether
// the file manager accepted the request. Call it on the UI thread.
void reveal_path(const std::filesystem::path& path, std::function<void(bool shown)> done);

// URL patterns of the open-url scope: `**` stands for any run of characters, `*` for any run
// without `/`; everything else matches itself. A pattern matches the whole URL.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// Whether the scopes of the grants that admitted a call let `url` be opened: some allow entry
// ({"url": "<pattern>"}) matches and no deny entry does.
bool url_allowed_by_scopes(const std::vector<CallScope>& scopes, std::string_view url);

// The framework's opener service:
//   open_url { url: string, with?: string | null } -> null
// opens the URL with the default handler when the call's scope allows it; a chosen program
// (`with`) is refused. Its page script hands link clicks that would open a new window (target
// _blank, or Ctrl or Shift held) with an http, https, mailto or tel address to open_url.
CommandPlugin opener_plugin();

// The page script on its own (for tests).
const std::string& opener_page_script();

}  // namespace kiv::host
