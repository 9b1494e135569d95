// Host-internal: making windows and the web context they share.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "webview/app_shared.hpp"

namespace kiv::host {

class WindowFactory {
 public:
  // UI thread only.
  static Result<std::shared_ptr<WebWindow>> create(const std::shared_ptr<AppShared>& app, WindowOptions options);
  static void install_default_icon(const std::shared_ptr<AppShared>& app);
  // Routes the context's downloads to the download handler of the window that started them.
  static void watch_downloads(const std::shared_ptr<AppShared>& app, WebKitWebContext* context);
};

}  // namespace kiv::host
