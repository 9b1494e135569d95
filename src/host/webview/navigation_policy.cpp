#include "webview/navigation_policy.hpp"

#include "host/app.hpp"
#include "host/gobject.hpp"

#include <algorithm>
#include <cstring>
#include <deque>
#include <string>

namespace kiv::host {
namespace {

// Set on a view while the host's own navigation is on its way to the policy.
constexpr const char* kHostNavigation = "kiv-host-navigation";

// The latest navigations the view's pages asked for that no response has answered yet: a link
// whose download attribute makes it a download ends as one of them. A few are kept; one that
// never ends only ages out.
constexpr const char* kAskedNavigations = "kiv-asked-navigations";
constexpr std::size_t kAskedNavigationsKept = 16;

std::deque<std::string>& asked_navigations(WebKitWebView* view) {
  auto* asked = static_cast<std::deque<std::string>*>(g_object_get_data(G_OBJECT(view), kAskedNavigations));
  if (!asked) {
    asked = new std::deque<std::string>();
    g_object_set_data_full(G_OBJECT(view), kAskedNavigations, asked,
                           [](gpointer data) { delete static_cast<std::deque<std::string>*>(data); });
  }
  return *asked;
}

void note_asked_navigation(WebKitWebView* view, const char* url) {
  if (!url) return;
  auto& asked = asked_navigations(view);
  if (asked.size() == kAskedNavigationsKept) asked.pop_front();
  asked.emplace_back(url);
}

const char* uri_of(WebKitURIRequest* request) { return request ? webkit_uri_request_get_uri(request) : nullptr; }

}  // namespace

bool is_own_page(const char* url) {
  return url && g_str_has_prefix(url, kPageScheme) && url[std::strlen(kPageScheme)] == ':';
}

void load_as_host(WebKitWebView* view, const char* url) {
  g_object_set_data(G_OBJECT(view), kHostNavigation, GINT_TO_POINTER(1));
  webkit_web_view_load_uri(view, url);
}

gboolean decide_navigation(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitNavigationAction* navigation) {
  const char* target = uri_of(webkit_navigation_action_get_request(navigation));
  const char* current = webkit_web_view_get_uri(view);
  bool by_host = g_object_steal_data(G_OBJECT(view), kHostNavigation) != nullptr;
  bool from_local =
      !current || !*current || g_str_has_prefix(current, kPageScheme) || g_str_has_prefix(current, "about:");
  if (is_own_page(target) && !from_local && !by_host) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  note_asked_navigation(view, target);
  return FALSE;
}

void response_arrived(WebKitWebView* view, WebKitResponsePolicyDecision* response) {
  take_asked_navigation(view, uri_of(webkit_response_policy_decision_get_request(response)));
}

void refuse_engine_windows(WebKitWebView* view) {
  connect_for_life<GtkWidget*(WebKitWebView*, WebKitNavigationAction*)>(
      view, "create", [](WebKitWebView*, WebKitNavigationAction*) -> GtkWidget* { return nullptr; });
}

bool take_asked_navigation(WebKitWebView* view, const char* url) {
  if (!view || !url) return false;
  auto& asked = asked_navigations(view);
  auto found = std::find(asked.rbegin(), asked.rend(), url);
  if (found == asked.rend()) return false;
  asked.erase(std::next(found).base());
  return true;
}

}  // namespace kiv::host
