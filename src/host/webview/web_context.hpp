// Host-internal: the shared web context with our page scheme.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "webview/application.hpp"

#include <optional>
#include <string>

namespace kiv::host {

// UI thread only, once. Persists web data under the user's data directory.
void install_web_context(const std::shared_ptr<Application>& app);

// Maps an app-relative page ("index.html") to our page scheme; absolute URLs stay as they are.
std::string resolve_page_url(std::string_view url);

}  // namespace kiv::host
