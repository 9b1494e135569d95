// Host-internal: windows whose pointer input follows one element of their page, so that the
// rest of a transparent window lets clicks through to what lies below.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include <string>

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace kiv::host {

// UI thread, before the view loads. Every page in `view` reports where the first element that
// matches `selector` lies (from our isolated world, out of reach of page scripts), and the
// window's input region is set to that box; no such element, or a hidden one, lets every
// click through.
void follow_input_region(WebKitUserContentManager* content, WebKitWebView* view, const std::string& selector);

}  // namespace kiv::host
