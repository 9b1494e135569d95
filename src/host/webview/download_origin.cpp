#include "webview/download_origin.hpp"

#include "base/origin.hpp"

namespace kiv::host {

std::string download_page_origin(const DownloadFacts& download) {
  const Origin target = Origin::of(download.url);
  if (download.url.starts_with("blob:") || target.is_opaque()) return target.serialize();
  if (!download.referer.empty()) return Origin::of(download.referer).serialize();
  // Fetch metadata is written for the page that started the navigation, not for the frame it
  // happens in, and a redirect through another origin takes "same-origin" away.
  if (download.fetch_mode == "navigate") return download.fetch_site == "same-origin" ? target.serialize() : "null";
  // The engine ignores a download attribute on a link to another origin (the link navigates),
  // and a redirect to another origin turns the download back into a navigation.
  if (download.page_asked_for_it) return target.serialize();
  return "null";
}

}  // namespace kiv::host
