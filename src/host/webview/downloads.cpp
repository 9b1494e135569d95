// The web context's downloads, each routed to the download handler of the window that started it.
#include "core/file_names.hpp"
#include "host/gobject.hpp"
#include "webview/download_origin.hpp"
#include "webview/navigation_policy.hpp"
#include "webview/window_factory.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <filesystem>

namespace kiv::host {
namespace {

// Marks on a download, for its later signals.
constexpr const char* kRefused = "kiv-refused";
constexpr const char* kFailed = "kiv-failed";

// A path in `dir` for a new file named after `name` that no file holds yet.
std::filesystem::path free_path(const std::filesystem::path& dir, const std::string& name, std::size_t max_bytes) {
  std::error_code ignored;
  std::filesystem::path candidate = dir / name;
  if (!std::filesystem::exists(candidate, ignored)) return candidate;
  for (unsigned long long n = 1; n < 10000; ++n) {
    candidate = dir / numbered_file_name(name, n, max_bytes);
    if (!std::filesystem::exists(candidate, ignored)) return candidate;
  }
  return dir / numbered_file_name(name, static_cast<unsigned long long>(g_get_real_time()), max_bytes);
}

// Where a download the page suggests `suggested` for goes: a free name in the downloads folder.
std::filesystem::path destination_for(const Application& app, const char* suggested) {
  auto dir = app.dirs.downloads_dir.value_or(std::filesystem::temp_directory_path());
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  const auto limit = download_name_limit(dir);
  return free_path(dir, safe_file_name(suggested ? suggested : "", limit), limit);
}

// Which page started `download`, as far as the engine tells (see download_page_origin).
std::string page_origin_of(WebKitDownload* download) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* url = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!url) return "null";
  SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
  auto header = [headers](const char* name) -> std::string_view {
    const char* value = headers ? soup_message_headers_get_one(headers, name) : nullptr;
    return value ? value : "";
  };
  DownloadFacts facts{url, header("Referer"), header("Sec-Fetch-Mode"), header("Sec-Fetch-Site")};
  facts.page_asked_for_it = take_asked_navigation(webkit_download_get_web_view(download), url);
  return download_page_origin(facts);
}

// Asks the window's handler whether the download may be written to `path`.
bool handler_allows(const std::shared_ptr<Application>& app, const DownloadHandler& handler, WebKitDownload* download,
                    const std::filesystem::path& path) {
  AppHost host(app);
  DownloadEvent event{DownloadEvent::Kind::Requested, "", path.string(), false};
  if (WebKitURIRequest* request = webkit_download_get_request(download)) {
    event.url = webkit_uri_request_get_uri(request);
  }
  event.page_origin = page_origin_of(download);
  return handler(host, event);
}

gboolean decide_destination(const std::weak_ptr<Application>& weak_app, WebKitDownload* download,
                            const char* suggested) {
  auto app = weak_app.lock();
  if (!app) return FALSE;
  auto handler = WindowFactory::download_handler_for(app, download);
  auto path = destination_for(*app, suggested);
  if (handler && !handler_allows(app, *handler, download, path)) {
    // Refused before a destination is set: nothing is written.
    g_object_set_data(G_OBJECT(download), kRefused, GINT_TO_POINTER(1));
    webkit_download_cancel(download);
    return TRUE;
  }
  if (GCharPtr uri{g_filename_to_uri(path.c_str(), nullptr, nullptr)}) {
    webkit_download_set_destination(download, uri.get());
  }
  return TRUE;
}

DownloadEvent finished_event(WebKitDownload* download) {
  DownloadEvent event{DownloadEvent::Kind::Finished, "", std::nullopt, false};
  event.success = g_object_get_data(G_OBJECT(download), kFailed) == nullptr;
  // The engine calls a transfer cut short by a clean close finished too: fewer bytes than the
  // server announced is a failure.
  if (WebKitURIResponse* response = webkit_download_get_response(download)) {
    guint64 expected = webkit_uri_response_get_content_length(response);
    if (expected > 0 && webkit_download_get_received_data_length(download) < expected) {
      event.success = false;
    }
  }
  if (const char* destination = webkit_download_get_destination(download)) {
    if (GCharPtr path{g_filename_from_uri(destination, nullptr, nullptr)}) event.path = path.get();
  }
  return event;
}

void report_finished(const std::weak_ptr<Application>& weak_app, WebKitDownload* download) {
  auto app = weak_app.lock();
  if (!app) return;
  auto handler = WindowFactory::download_handler_for(app, download);
  if (!handler || g_object_get_data(G_OBJECT(download), kRefused)) return;
  const DownloadEvent event = finished_event(download);
  AppHost host(app);
  (*handler)(host, event);
}

void mark_failed(WebKitDownload* download, GError*) {
  g_object_set_data(G_OBJECT(download), kFailed, GINT_TO_POINTER(1));
}

// Each download's handlers go with it.
void follow_download(const std::weak_ptr<Application>& weak_app, WebKitDownload* download) {
  webkit_download_set_allow_overwrite(download, FALSE);
  connect_for_life<gboolean(WebKitDownload*, gchar*)>(download, "decide-destination",
                                                      [weak_app](WebKitDownload* download, gchar* suggested) {
                                                        return decide_destination(weak_app, download, suggested);
                                                      });
  connect_for_life<void(WebKitDownload*, GError*)>(download, "failed", &mark_failed);
  connect_for_life<void(WebKitDownload*)>(
      download, "finished", [weak_app](WebKitDownload* download) { report_finished(weak_app, download); });
}

std::shared_ptr<WebWindow> window_for_view(const std::shared_ptr<Application>& app, WebKitWebView* view) {
  const auto* label = view ? static_cast<const std::string*>(g_object_get_data(G_OBJECT(view), kWindowLabel)) : nullptr;
  if (!label) return nullptr;
  return AppHost(app).find_window(*label);
}

}  // namespace

std::shared_ptr<const DownloadHandler> WindowFactory::download_handler_for(const std::shared_ptr<Application>& app,
                                                                           WebKitDownload* download) {
  auto window = window_for_view(app, webkit_download_get_web_view(download));
  if (!window || !window->download_handler_) return nullptr;
  // Held with its window.
  return std::shared_ptr<const DownloadHandler>(window, &window->download_handler_);
}

void WindowFactory::watch_downloads(const std::shared_ptr<Application>& app, WebKitWebContext* context) {
  // The web context lives as long as the program.
  connect_for_life<void(WebKitWebContext*, WebKitDownload*)>(
      context, "download-started",
      [weak_app = std::weak_ptr<Application>(app)](WebKitWebContext*, WebKitDownload* download) {
        follow_download(weak_app, download);
      });
}

}  // namespace kiv::host
