// Host-internal: making windows and the web context they share.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "webview/application.hpp"

typedef struct _WebKitDownload WebKitDownload;

namespace kiv::host {

// The label of a web view's window, kept on the view.
inline constexpr const char* kWindowLabel = "kiv-window-label";

class WindowFactory {
 public:
  // UI thread only.
  static Result<std::shared_ptr<WebWindow>> create(const std::shared_ptr<Application>& app, WindowOptions options);
  static void install_default_icon(const std::shared_ptr<Application>& app);
  // Routes the context's downloads to the download handler of the window that started them.
  static void watch_downloads(const std::shared_ptr<Application>& app, WebKitWebContext* context);
  // The download handler of the window that started `download`, held together with that window;
  // null when the window is gone or has none.
  static std::shared_ptr<const DownloadHandler> download_handler_for(const std::shared_ptr<Application>& app,
                                                                     WebKitDownload* download);
};

}  // namespace kiv::host
