// Host-internal: a web view's side of its pages. Each view's content manager carries the page
// scripts in the main world (the calls its pages send: calls/page_channel.hpp). The UI process's
// own scripts run in an isolated world of their own.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "host/json.hpp"
#include "host/window.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace kiv::host {

// An isolated world of the UI process's own scripts (see evaluate_in_bridge_world).
inline constexpr const char* kBridgeWorld = "kiv-bridge";

// UI thread. Evaluates `script` in the main frame of `view`, in the page's own world or in the
// named one, and hands its value as JSON (nothing when the evaluation failed) to `done`.
void evaluate_for_json(WebKitWebView* view, const std::string& script, const char* world,
                       std::function<void(std::optional<Json>)> done);

// Evaluates `script` in our isolated world in `window`'s main frame and hands its value (as
// JSON; nothing when the evaluation failed or the window is gone) to `done` on the UI thread.
// May be called from any thread.
void evaluate_in_bridge_world(const std::shared_ptr<WebWindow>& window, std::string script,
                              std::function<void(std::optional<Json>)> done);

// UI thread. Places the page scripts at document start in the top frame of `content`'s views.
void add_page_scripts(WebKitUserContentManager* content, const std::string& page_scripts);

}  // namespace kiv::host
