#include "webview/download_origin.hpp"

#include "base/url.hpp"

namespace kiv::host {

std::string download_page_origin(const DownloadFacts& download) {
  if (download.url.starts_with("blob:")) return url_origin(download.url);
  const std::string target = url_origin(download.url);
  if (target == "null") return target;
  if (!download.referer.empty()) return url_origin(download.referer);
  // Fetch metadata is written for the page that started the navigation, not for the frame it
  // happens in, and a redirect through another origin takes "same-origin" away.
  if (download.fetch_mode == "navigate") return download.fetch_site == "same-origin" ? target : "null";
  // The engine ignores a download attribute on a link to another origin (the link navigates),
  // and a redirect to another origin turns the download back into a navigation.
  if (download.page_asked_for_it) return target;
  return "null";
}

}  // namespace kiv::host
