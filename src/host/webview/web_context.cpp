/*
 * Sets up the one WebKit context that the windows share: where it stores its data, which module
 * its web processes load, and how addresses of the page scheme are answered. A request for such an
 * address enters serve_page, goes to the program's own page callback and returns through respond.
 * install_web_context puts the context into the application as its last step, and WindowFactory
 * refuses to make a window until it is there. resolve_page_url turns short page names into
 * addresses of the same scheme.
 */
#include "webview/web_context.hpp"

#include "base/origin.hpp"
#include "calls/page_scripts.hpp"
#include "calls/wire.hpp"
#include "host/gobject.hpp"
#include "webview/window_factory.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <filesystem>

namespace kiv::host {
namespace {

void respond(WebKitURISchemeRequest* request, int status, const char* content_type,
             const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  // Copies the body: the engine reads the stream after this function has returned, when the
  // caller's string may be gone.
  GBytesPtr bytes(g_bytes_new(body.data(), body.size()));
  auto stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  auto response = adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(body.size())));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Appending, unlike replacing, keeps pairs that repeat a name as separate values.
  for (const auto& [name, value] : headers) soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), soup_headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void serve_page(WebKitURISchemeRequest* request, gpointer data) {
  // The context outlives the app, which it only refers to.
  auto app = static_cast<std::weak_ptr<Application>*>(data)->lock();
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* view_uri = view ? webkit_web_view_get_uri(view) : nullptr;
  // The origin is that of the page the view shows at this moment; a request without a view, or
  // from a view with no address yet, counts as coming from our own pages.
  std::string window_origin = view_uri ? Origin::of(view_uri).serialize() : std::string(kPageOrigin);
  PageResponse page;
  if (app && app->context.pages.serve) {
    page = app->context.pages.serve(uri ? uri : "", window_origin);
  } else {
    // The request is finished even when the application is gone or has no page callback, so that
    // the page gets an error instead of waiting for an answer.
    page = {500, "text/plain", {}, "no pages"};
  }
  respond(request, page.status, page.content_type.c_str(), page.headers, page.body);
}

// Where our module for the web process is: beside an installed program (lib/ next to its bin/),
// else where this build made it.
std::filesystem::path web_process_module_dir() {
  // Taking the parent twice strips the program name and its folder: /opt/x/bin/prog leads to
  // /opt/x/lib and the module's folder in it. The error_code overloads keep a failed lookup from
  // throwing; it falls through to the build directory.
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    auto installed = program.parent_path().parent_path() / "lib" / KIV_WEB_PROCESS_MODULE_FOLDER;
    if (std::filesystem::exists(installed / KIV_WEB_PROCESS_MODULE_FILE, error)) return installed;
  }
  std::filesystem::path built = KIV_WEB_PROCESS_MODULE_BUILD_DIR;
  if (!std::filesystem::exists(built / KIV_WEB_PROCESS_MODULE_FILE, error)) {
    g_warning("%s is missing beside the program and in %s: pages cannot call the program", KIV_WEB_PROCESS_MODULE_FILE,
              built.c_str());
  }
  // Returned even when the module is not there: windows still open, with the warning above as the
  // only sign.
  return built;
}

}  // namespace

std::string resolve_page_url(std::string_view url) {
  if (url.find("://") != std::string_view::npos || url.rfind("about:", 0) == 0 || url.rfind("data:", 0) == 0) {
    return std::string(url);
  }
  while (!url.empty() && url.front() == '/') url.remove_prefix(1);
  // Leading slashes are gone by now, so "index.html" and "/index.html" give the same address, and
  // an empty name gives the origin with a single slash.
  return std::string(kPageOrigin) + "/" + std::string(url);
}

void install_web_context(const std::shared_ptr<Application>& app) {
  std::error_code ignored;
  auto data_dir = app->dirs.data_dir / "webdata";
  auto cache_dir = std::filesystem::path(g_get_user_cache_dir()) / app->context.identifier;
  std::filesystem::create_directories(data_dir, ignored);
  std::filesystem::create_directories(cache_dir, ignored);

  auto manager = adopt(webkit_website_data_manager_new("base-data-directory", data_dir.c_str(), "base-cache-directory",
                                                       cache_dir.c_str(), nullptr));
  // Lives as long as the program: every web view shares it.
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager.get());
  // Cookies persist so a login survives a restart.
  auto cookies = (data_dir / "cookies.sqlite").string();
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager.get()),
                                               cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  // Pages reach the program through our module in each web process, which runs the relay.
  webkit_web_context_set_web_extensions_directory(context, web_process_module_dir().c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      context, g_variant_new(wire::kStartupType, relay_script().c_str()));

  // The context owns this heap copy and deletes it through the callback. It must stay a weak
  // pointer: a shared one would keep the application alive as long as the context.
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve_page, new std::weak_ptr<Application>(app),
                                         [](gpointer data) { delete static_cast<std::weak_ptr<Application>*>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Our pages are secure and local: remote pages can neither navigate to nor frame them.
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
  webkit_security_manager_register_uri_scheme_as_local(security, kPageScheme);

  WindowFactory::watch_downloads(app, context);
  app->web_context = context;
}

}  // namespace kiv::host
