/*
 * Answers the two custom URI schemes of the web context: one serves the app's pages, the other
 * takes command calls that pages send as POST requests. install_web_context registers both
 * handlers with a raw pointer to the shared app state. A page request is answered at once by the
 * app's serve function. A call is checked, decoded into a key and JSON arguments, then handed to
 * handle_call with a responder that may answer later and from another thread. Both paths end in
 * respond, which builds the WebKit response.
 */
#include "host/web_schemes.hpp"

#include "host/errors.hpp"
#include "host/ui_thread.hpp"
#include "host/window_factory.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <filesystem>

namespace kiv::host {
namespace {

// Call bodies above this size are refused unread.
constexpr gsize kMaxCallBody = 64u * 1024u * 1024u;

// Finishes the request, so it must run once per request. Headers are appended rather than
// replaced, so a name listed twice is sent twice.
void respond(WebKitURISchemeRequest* request, int status, const char* content_type,
             const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  // g_bytes_new copies the body. WebKit reads the stream after this function has returned, when
  // the caller's string may be gone.
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only our own references; the request and the stream hold theirs until the answer
  // has been read.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<AppShared*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  // The origin is that of the page the view shows now. A view without a URI yet, as on its first
  // load, counts as our own page origin, while a page such as about:blank, which has no host,
  // yields "null".
  std::string window_origin = view_uri ? origin_of(view_uri) : std::string(kPageOrigin);
  PageResponse page;
  if (app->context.pages.serve) {
    page = app->context.pages.serve(uri ? uri : "", window_origin);
  } else {
    page = {500, "text/plain", {}, "no pages"};
  }
  respond(request, page.status, page.content_type.c_str(), page.headers, page.body);
}

// Reads the whole body with blocking reads. A request without a body gives an empty string;
// nullopt means a read error or a body over the limit, so the caller can tell "no arguments" from
// "unusable arguments".
std::optional<std::string> read_body(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  if (!body) return std::string();
  std::string out;
  char buffer[16384];
  bool ok = true;
  for (;;) {
    gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked after each chunk, so memory use passes the limit by at most one buffer of 16384
    // bytes. A body of exactly 64 MiB is still accepted.
    if (out.size() > kMaxCallBody) {
      ok = false;
      break;
    }
  }
  g_object_unref(body);
  if (!ok) return std::nullopt;
  return out;
}

// Turns the request path into an invoke key: one leading slash goes, then percent escapes are
// decoded, so "/plugin%3Awindow%7Cclose" becomes "plugin:window|close". A missing path, a
// malformed escape or an escaped NUL gives an empty key.
std::string decode_key(const char* path) {
  if (!path) return {};
  std::string_view view(path);
  if (!view.empty() && view.front() == '/') view.remove_prefix(1);
  char* decoded = g_uri_unescape_segment(view.data(), view.data() + view.size(), nullptr);
  if (!decoded) return {};
  std::string key(decoded);
  g_free(decoded);
  return key;
}

// Checks the sender before reading the body, and answers 403 or 400 itself; past those checks the
// answer comes through the responder alone.
void handle_call_request(WebKitURISchemeRequest* request, gpointer data) {
  auto app = static_cast<AppShared*>(data)->shared_from_this();
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  // Call answers are never cached; pages are served with exactly the headers they ask for.
  std::vector<std::pair<std::string, std::string>> cors = {{"Cache-Control", "no-store"}};
  // Echoing the sender's origin lets the page read the answer, refusals included. Without the
  // header the engine would hide even the error text from a cross-origin page.
  if (origin_header) cors.emplace_back("Access-Control-Allow-Origin", origin_header);

  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  // The label comes from data attached to the view, not from anything the request says, so a page
  // cannot name another window as the sender.
  const char* label = view ? static_cast<const char*>(g_object_get_data(G_OBJECT(view), "kiv-window-label")) : nullptr;
  // The sender must be one of our windows, speak POST and carry the engine's Origin header.
  if (!method || std::strcmp(method, "POST") != 0 || !origin_header || !label) {
    respond(request, 403, "text/plain", cors, "call refused");
    return;
  }
  std::string key = decode_key(webkit_uri_scheme_request_get_path(request));
  auto parts = split_invoke_key(key);
  std::optional<std::string> body = read_body(request);
  // An empty body stands for a call without arguments and becomes {}. A failed read and a failed
  // parse both leave args empty and share the 400 answer below.
  std::optional<Json> args = body ? (body->empty() ? std::optional<Json>(Json::object()) : parse_json(*body)) : std::nullopt;
  if (!args) {
    respond(request, 400, "text/plain", cors,
            "invalid args for command `" + parts.command + "`: the arguments are not valid JSON, too large or nested too deeply");
    return;
  }

  // The answer may come after this function returns, so the request needs a reference of its own;
  // finish releases it after responding.
  g_object_ref(request);
  Responder responder([request, cors](bool ok, std::string text) {
    auto finish = [request, cors, ok, text = std::move(text)] {
      respond(request, ok ? 200 : 400, ok ? "application/json" : "text/plain; charset=utf-8", cors, text);
      g_object_unref(request);
    };
    // WebKit objects belong to the UI thread, so an answer given on another thread is posted there
    // with its text moved along.
    if (on_ui_thread()) {
      finish();
    } else {
      post_to_ui_thread(std::move(finish));
    }
  });
  // Only an exact match with our page origin makes a call local; every other value, "null"
  // included, makes it remote.
  CallOrigin origin = std::strcmp(origin_header, kPageOrigin) == 0 ? CallOrigin::local(origin_header)
                                                                   : CallOrigin::remote(origin_header);
  AppHost host(app);
  CommandCall call(std::move(key), std::move(*args), host.find_window(label), label, std::move(origin), Admission{},
                   std::move(responder));
  app->handle_call(call);
}

}  // namespace

// Absolute, about: and data: URLs pass unchanged. Anything else is a path in our own pages:
// "/index.html" and "index.html" give the same URL, and an empty string gives the root.
std::string resolve_page_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos || url.rfind("about:", 0) == 0 || url.rfind("data:", 0) == 0) {
    return std::string(url);
  }
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  return std::string(kPageOrigin) + "/" + std::string(url);
}

// Builds scheme, host and, when the URL writes one, port. A URL that does not parse or has no host
// gives "null", the way browsers serialise an opaque origin.
std::string origin_of(std::string_view url) {
  GUri* uri = g_uri_parse(std::string(url).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!uri) return "null";
  std::string origin = "null";
  const char* scheme = g_uri_get_scheme(uri);
  const char* host = g_uri_get_host(uri);
  if (scheme && host && *host) {
    origin = std::string(scheme) + "://" + host;
    if (int port = g_uri_get_port(uri); port > 0) origin += ":" + std::to_string(port);
  }
  g_uri_unref(uri);
  return origin;
}

// Expects the app's dirs and identifier to be filled in. Failures to create the folders are
// ignored, and the function returns nullopt, meaning no error.
std::optional<std::string> install_web_context(const std::shared_ptr<AppShared>& app) {
  std::error_code ignored;
  auto data_dir = app->dirs.data_dir / "webdata";
  auto cache_dir = std::filesystem::path(g_get_user_cache_dir()) / app->context.identifier;
  std::filesystem::create_directories(data_dir, ignored);
  std::filesystem::create_directories(cache_dir, ignored);

  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  // Cookies persist so a login survives a restart.
  auto cookies = (data_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager), cookies.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_object_unref(manager);

  // The handlers get a raw pointer and no destroy callback, so the app state must outlive the
  // context's use of these schemes.
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_page, app.get(), nullptr);
  webkit_web_context_register_uri_scheme(context, kCallScheme, handle_call_request, app.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Our pages are secure and local: remote pages can neither navigate to nor frame them.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_local(security, kPageScheme);
  // The call scheme is reachable from https pages and answers with CORS headers.
  webkit_security_manager_register_uri_scheme_as_secure(security, kCallScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kCallScheme);

  WindowFactory::watch_downloads(app, context);
  app->web_context = context;
  return std::nullopt;
}

}  // namespace kiv::host
