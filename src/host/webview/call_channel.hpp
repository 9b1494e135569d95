// Host-internal: how pages' calls reach the host. Each web view's content manager carries the
// page bridge in the main world, the relay in an isolated world of ours, and a message handler,
// reachable from that world only, that turns each message into a CommandCall for its window.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "webview/app_shared.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace kiv::host {

inline constexpr const char* kBridgeWorld = "kiv-bridge";
inline constexpr const char* kCallHandler = "kivcall";

// The isolated world's script, placed at document start in every frame.
const std::string& relay_script();

// UI thread. Evaluates `script` in the main frame of `view`, in the page's own world or in the
// named one, and hands its value as JSON (nothing when the evaluation failed) to `done`.
void evaluate_for_json(WebKitWebView* view, const std::string& script, const char* world,
                       std::function<void(std::optional<Json>)> done);

// Evaluates `script` in our isolated world in `window`'s main frame and hands its value (as
// JSON; nothing when the evaluation failed or the window is gone) to `done` on the UI thread.
// May be called from any thread.
void evaluate_in_bridge_world(const std::shared_ptr<WebWindow>& window, std::string script,
                              std::function<void(std::optional<Json>)> done);

// UI thread. Adds the page scripts and the call handler for the window `label` to `content`.
void attach_call_channel(const std::shared_ptr<AppShared>& app, WebKitUserContentManager* content,
                         const std::string& label, const std::string& page_scripts);

}  // namespace kiv::host
