// Host-internal: which page started a download, from what the engine tells of it.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include <string>
#include <string_view>

namespace kiv::host {

// What the engine tells of a download. Its request's headers are set by the engine, never by a
// page: a page can only leave its Referer out.
struct DownloadFacts {
  std::string_view url = {};
  std::string_view referer = {};     // empty when the request carries none
  std::string_view fetch_mode = {};  // Sec-Fetch-Mode: "navigate" when a navigation's response became the download
  std::string_view fetch_site = {};  // Sec-Fetch-Site: how the page that started that navigation stands to the URL
  // A page in the view asked to navigate to this URL and no response of it came (a link whose
  // download attribute made it a download).
  bool page_asked_for_it = false;
};

// The origin of the page that started the download, or "null" when the engine does not tell:
// - a blob: URL: its own origin, the only one that can download it;
// - any other URL without an origin (data:): "null";
// - a Referer names the page that asked for the file;
// - without one, a navigation's response: the URL's origin when the page that started the
//   navigation, in whichever frame, was of that origin; "null" otherwise (a framed page that
//   takes the whole window with `target="_top"` is not the top page);
// - a link's download attribute: the URL's origin, the only one for which the engine honours it;
// - anything else (the context menu's downloads): "null".
std::string download_page_origin(const DownloadFacts& download);

}  // namespace kiv::host
