// Host-internal: the scripts of the page side of a call. The bridge gives every top-level page
// its frozen window.__KIV__ (invoke, listen, emit, emitTo); the relay runs in our module's
// isolated world in every frame (calls/page_bridge.cpp) and stamps each call with the sending
// document's origin and id.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include <string>

namespace kiv::host {

// Placed at document start in every top-level page, before every plugin's page scripts.
const std::string& bridge_script();

// Run by our module in the web process for each new document of every frame, in its isolated
// world.
const std::string& relay_script();

}  // namespace kiv::host
