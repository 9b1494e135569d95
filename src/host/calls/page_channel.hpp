// Host-internal: the web view's end of the way between its pages and the host. Our module in the
// view's web process (calls/page_bridge.cpp) sends each call as a message to the view; here its
// text goes to the router, and the call's answer goes back as the reply to that message. Events
// go down the other way, as a message to the page.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "calls/router.hpp"

#include <functional>
#include <memory>
#include <string>

typedef struct _WebKitWebView WebKitWebView;

namespace kiv::host {

// UI thread. Hands the calls `view`'s pages send to `router` as calls of the window `label`, for
// as long as the view lives. `router` is `app`'s own and is used only while `app` lives; once it
// has gone, calls are refused.
void connect_page_calls(WebKitWebView* view, std::string label, std::weak_ptr<Application> app,
                        const CallRouter& router);

// UI thread. Sends a JSON array of event messages to `view`'s top-level document, which passes
// them on only while it is the document `document` of `origin`; `done` runs once the page has
// taken them or the message could not reach it.
void send_events(WebKitWebView* view, const std::string& document, const std::string& origin, const std::string& batch,
                 std::function<void()> done);

}  // namespace kiv::host
