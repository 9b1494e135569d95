// Host-internal: which navigations a window's web view takes, and the navigations its pages
// asked for (a download may be the answer to one). UI thread only.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include <webkit2/webkit2.h>

namespace kiv::host {

// Whether `url` is a page of our own page scheme.
bool is_own_page(const char* url);

// Loads `url` in `view` as the host's own navigation, which may open our page scheme from any page.
void load_as_host(WebKitWebView* view, const char* url);

// A navigation action: only our own pages, or the host itself, may open our page scheme. True
// when it was refused; one let through is noted as asked for.
gboolean decide_navigation(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitNavigationAction* navigation);

// A response has come: it answers the navigation that asked for it.
void response_arrived(WebKitWebView* view, WebKitResponsePolicyDecision* response);

// The engine never opens a new window of its own for `view`'s pages.
void refuse_engine_windows(WebKitWebView* view);

// Whether a navigation of `view` to `url` was asked for and not yet answered; it is answered now.
bool take_asked_navigation(WebKitWebView* view, const char* url);

}  // namespace kiv::host
