// Host-internal: how pages' calls reach the host. Each web view's content manager carries the
// page bridge in the main world; our module in the web process (see calls/page_bridge.cpp)
// runs the relay in an isolated world of its own and sends each call to the view as a message,
// which becomes a CommandCall for the view's window.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "webview/app_shared.hpp"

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

// UI thread. Turns the calls `view`'s pages send into calls of the window `label`.
void attach_call_channel(const std::shared_ptr<AppShared>& app, WebKitWebView* view, const std::string& label);

// UI thread. Sends a JSON array of event messages to `view`'s top-level document, which passes
// them on only while it is the document `document` of `origin`; `done` runs once the page has
// taken them or the message could not reach it.
void send_events(WebKitWebView* view, const std::string& document, const std::string& origin,
                 const std::string& batch, std::function<void()> done);

}  // namespace kiv::host
