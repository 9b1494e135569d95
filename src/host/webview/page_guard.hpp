// Host-internal: what keeps a window with a home origin on it (see HomeOrigin in host/window.hpp).
// Its hooks run on the UI thread from the web view's signals.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "host/window.hpp"

#include <string_view>

typedef struct _WebKitPolicyDecision WebKitPolicyDecision;
typedef struct _WebKitNavigationAction WebKitNavigationAction;
typedef struct _WebKitResponsePolicyDecision WebKitResponsePolicyDecision;
typedef struct _GError GError;

namespace kiv::host {

// Whether the web view shows pages of this URL scheme at all (it cannot show mailto: or tel:).
bool web_view_shows_scheme(std::string_view scheme);

// Whether a window whose home is `home_origin` may show `url` as its top-level page: a page of
// that origin, or one of the host's own pages.
bool belongs_home(std::string_view url, std::string_view home_origin);

struct PageGuard {
  // A navigation or new-window action in any frame: true when the guard took it (refused it,
  // and handed a clicked link the web view cannot show to the window's `leave`).
  static bool navigation(WebWindow& window, WebKitPolicyDecision* decision, WebKitNavigationAction* action);
  // A response: true when the guard refused a page of another site for the main frame and
  // handed its address to `leave`.
  static bool response(WebWindow& window, WebKitResponsePolicyDecision* decision);
  // The main frame failed to load `uri`: true when the web view must not show its error page
  // (the address was not the window's to show).
  static bool load_failed(WebWindow& window, const char* uri, GError* error);
  // A new document in the main frame: one of another origin is replaced by the first page.
  static void committed(WebWindow& window);
  // A page finished loading in the main frame.
  static void finished(WebWindow& window);

 private:
  // Hands `uri` to the window's `leave`, while the application is there.
  static void leave(WebWindow& window, const char* uri);
};

}  // namespace kiv::host
