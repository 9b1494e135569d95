#include "webview/page_guard.hpp"

#include "base/origin.hpp"
#include "webview/application.hpp"
#include "webview/navigation_policy.hpp"

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace kiv::host {
namespace {

std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  std::string scheme(url.substr(0, colon == std::string_view::npos ? 0 : colon));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  return scheme;
}

// A response the web view saves as a download instead of showing it.
bool is_download(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_mime_type_supported(decision)) return true;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* disposition = headers ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  return disposition && g_ascii_strncasecmp(disposition, "attachment", std::strlen("attachment")) == 0;
}

}  // namespace

bool web_view_shows_scheme(std::string_view scheme) {
  static constexpr std::string_view kShown[] = {"http", "https", "ws",   "wss",        "about",
                                                "data", "blob",  "file", "javascript", kPageScheme};
  return std::find(std::begin(kShown), std::end(kShown), scheme) != std::end(kShown);
}

bool belongs_home(std::string_view url, std::string_view home_origin) {
  if (scheme_of(url) == kPageScheme) return true;
  return Origin::of(url).same_origin(Origin::of(home_origin));
}

bool PageGuard::navigation(WebWindow& window, WebKitPolicyDecision* decision, WebKitNavigationAction* action) {
  if (!window.home_ || !action) return false;
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
  if (!uri || web_view_shows_scheme(scheme_of(uri))) return false;
  // The web view would only fail it. A link the user clicked goes to the desktop; a page
  // cannot open one by itself.
  webkit_policy_decision_ignore(decision);
  if (webkit_navigation_action_is_user_gesture(action)) leave(window, uri);
  return true;
}

bool PageGuard::response(WebWindow& window, WebKitResponsePolicyDecision* decision) {
  if (!window.home_ || !webkit_response_policy_decision_is_main_frame_main_resource(decision)) return false;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
  if (!uri || belongs_home(uri, window.home_->origin) || is_download(decision)) return false;
  // Only now does the main frame show to be the one navigating: the page stays, and the
  // address goes to the desktop.
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  leave(window, uri);
  return true;
}

bool PageGuard::load_failed(WebWindow& window, const char* uri, GError* error) {
  if (!window.home_ || !uri || belongs_home(uri, window.home_->origin)) return false;
  // An address of another site this window could not reach: the desktop may. (Not one the
  // guard or a download stopped, nor a load given up for another.)
  const bool cancelled =
      error && ((error->domain == WEBKIT_NETWORK_ERROR && error->code == WEBKIT_NETWORK_ERROR_CANCELLED) ||
                g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED));
  const bool unreachable = error && error->domain != WEBKIT_POLICY_ERROR && !cancelled;
  if (unreachable && (scheme_of(uri) == "http" || scheme_of(uri) == "https")) leave(window, uri);
  return true;
}

void PageGuard::committed(WebWindow& window) {
  if (!window.home_ || !window.web_view_) return;
  const char* uri = webkit_web_view_get_uri(window.web_view_);
  if (uri && belongs_home(uri, window.home_->origin)) return;
  load_as_host(window.web_view_, window.first_page_.c_str());
}

void PageGuard::finished(WebWindow& window) {
  auto app = window.app_.lock();
  if (!app || !window.page_loaded_) return;
  AppHost host(std::move(app));
  window.page_loaded_(host, window);
}

void PageGuard::leave(WebWindow& window, const char* uri) {
  auto app = window.app_.lock();
  if (!app || !window.home_->leave) return;
  AppHost host(std::move(app));
  window.home_->leave(host, uri);
}

}  // namespace kiv::host
