#include "host/window.hpp"

#include "core/file_names.hpp"
#include "host/descriptors.hpp"
#include "host/gobject.hpp"
#include "webview/page_guard.hpp"

#include "host/ui_thread.hpp"
#include "webview/app_shared.hpp"
#include "webview/call_channel.hpp"
#include "webview/download_origin.hpp"
#include "webview/frame_pacing.hpp"
#include "webview/input_region.hpp"
#include "webview/web_context.hpp"
#include "webview/window_factory.hpp"

#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>

namespace kiv::host {

namespace {
// How close to a frameless window's edge a press starts a resize.
constexpr double kResizeBorder = 6.0;
}  // namespace

struct WebWindow::Signals {
  std::vector<SignalConnection> connections;
};

WebWindow::WebWindow(std::shared_ptr<AppShared> app, std::string label)
    : app_(std::move(app)), label_(std::move(label)), signals_(std::make_unique<Signals>()) {}

WebWindow::~WebWindow() = default;

template <class F>
void WebWindow::act(F&& f) {
  auto self = shared_from_this();
  auto work = [self, f = std::forward<F>(f)]() mutable {
    if (self->window_) f(*self);
  };
  run_or_post_to_ui_thread(std::move(work));
}

template <class R, class F>
std::optional<R> WebWindow::ask(F&& f) {
  auto self = shared_from_this();
  try {
    return run_on_ui_thread([self, &f]() -> std::optional<R> {
      if (!self->window_) return std::nullopt;
      return f(*self);
    });
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool WebWindow::is_alive() const { return window_ != nullptr; }

void WebWindow::show() {
  act([](WebWindow& w) { gtk_widget_show_all(w.window_); });
}
void WebWindow::hide() {
  act([](WebWindow& w) { gtk_widget_hide(w.window_); });
}
void WebWindow::minimize() {
  act([](WebWindow& w) { gtk_window_iconify(GTK_WINDOW(w.window_)); });
}
void WebWindow::unminimize() {
  act([](WebWindow& w) { gtk_window_deiconify(GTK_WINDOW(w.window_)); });
}
void WebWindow::maximize() {
  act([](WebWindow& w) { gtk_window_maximize(GTK_WINDOW(w.window_)); });
}
void WebWindow::unmaximize() {
  act([](WebWindow& w) { gtk_window_unmaximize(GTK_WINDOW(w.window_)); });
}
void WebWindow::toggle_maximize() {
  act([](WebWindow& w) {
    if (w.maximized_) {
      gtk_window_unmaximize(GTK_WINDOW(w.window_));
    } else {
      gtk_window_maximize(GTK_WINDOW(w.window_));
    }
  });
}
void WebWindow::set_focus() {
  act([](WebWindow& w) {
    gtk_window_present_with_time(GTK_WINDOW(w.window_), GDK_CURRENT_TIME);
    gtk_widget_grab_focus(GTK_WIDGET(w.web_view_));
  });
}
void WebWindow::set_title(std::string title) {
  act([title = std::move(title)](WebWindow& w) { gtk_window_set_title(GTK_WINDOW(w.window_), title.c_str()); });
}
void WebWindow::set_decorations(bool on) {
  act([on](WebWindow& w) { gtk_window_set_decorated(GTK_WINDOW(w.window_), on); });
}
void WebWindow::set_always_on_top(bool on) {
  act([on](WebWindow& w) { gtk_window_set_keep_above(GTK_WINDOW(w.window_), on); });
}
void WebWindow::set_position(Position p) {
  act([p](WebWindow& w) { gtk_window_move(GTK_WINDOW(w.window_), static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y))); });
}
void WebWindow::set_size(Size s) {
  act([s](WebWindow& w) {
    gtk_window_resize(GTK_WINDOW(w.window_), std::max(1, static_cast<int>(std::lround(s.width))),
                      std::max(1, static_cast<int>(std::lround(s.height))));
  });
}
void WebWindow::set_zoom(double level) {
  act([level](WebWindow& w) { webkit_web_view_set_zoom_level(w.web_view_, level); });
}
void WebWindow::set_input_region(std::vector<Rect> rects) {
  act([rects = std::move(rects)](WebWindow& w) {
    GdkWindow* gdk = gtk_widget_get_window(w.window_);
    if (!gdk) return;
    cairo_region_t* region = cairo_region_create();
    for (const Rect& r : rects) {
      cairo_rectangle_int_t rect{r.x, r.y, r.width, r.height};
      cairo_region_union_rectangle(region, &rect);
    }
    gdk_window_input_shape_combine_region(gdk, region, 0, 0);
    cairo_region_destroy(region);
  });
}
void WebWindow::clear_input_region() {
  act([](WebWindow& w) {
    if (GdkWindow* gdk = gtk_widget_get_window(w.window_)) gdk_window_input_shape_combine_region(gdk, nullptr, 0, 0);
  });
}
void WebWindow::navigate(std::string url) {
  act([url = resolve_page_url(url)](WebWindow& w) {
    g_object_set_data(G_OBJECT(w.web_view_), "kiv-host-navigation", GINT_TO_POINTER(1));
    webkit_web_view_load_uri(w.web_view_, url.c_str());
  });
}
void WebWindow::eval(std::string script) {
  act([script = std::move(script)](WebWindow& w) {
    webkit_web_view_evaluate_javascript(w.web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}
void WebWindow::eval(std::string script, std::function<void()> done) {
  // `done` runs with the last owner of the guard: the engine's callback, or this work when it
  // never runs.
  auto guard = call_on_release(std::move(done));
  act([script = std::move(script), guard](WebWindow& w) {
    webkit_web_view_evaluate_javascript(
        w.web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<void>> held(static_cast<std::shared_ptr<void>*>(data));
          GErrorPtr error;
          adopt(webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, error.out()));
        },
        new std::shared_ptr<void>(guard));
  });
}

void WebWindow::request_close() {
  act([](WebWindow& w) {
    // Same path as the window manager's close button: the delete-event handler decides.
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(w.window_)));
    event->any.send_event = TRUE;
    if (event->any.window) {
      gtk_main_do_event(event);
    }
    gdk_event_free(event);
  });
}
void WebWindow::destroy() {
  act([](WebWindow& w) { gtk_widget_destroy(w.window_); });
}

bool WebWindow::start_dragging() {
  return ask<bool>([](WebWindow& w) -> bool {
           if (!w.last_press_) return false;
           const Press press = *w.last_press_;
           w.last_press_.reset();
           gtk_window_begin_move_drag(GTK_WINDOW(w.window_), press.button, static_cast<int>(press.root_x),
                                      static_cast<int>(press.root_y), press.time);
           return true;
         })
      .value_or(false);
}

std::optional<bool> WebWindow::is_visible() {
  return ask<bool>([](WebWindow& w) { return static_cast<bool>(gtk_widget_get_visible(w.window_)); });
}
std::optional<bool> WebWindow::is_minimized() {
  return ask<bool>([](WebWindow& w) { return w.minimized_; });
}
std::optional<bool> WebWindow::is_maximized() {
  return ask<bool>([](WebWindow& w) { return w.maximized_; });
}
std::optional<bool> WebWindow::is_fullscreen() {
  return ask<bool>([](WebWindow& w) { return w.fullscreen_; });
}
std::optional<bool> WebWindow::is_focused() {
  return ask<bool>([](WebWindow& w) { return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w.window_))); });
}
std::optional<std::string> WebWindow::url() {
  return ask<std::string>([](WebWindow& w) {
    const char* uri = webkit_web_view_get_uri(w.web_view_);
    return std::string(uri ? uri : "");
  });
}
std::optional<std::string> WebWindow::title() {
  return ask<std::string>([](WebWindow& w) {
    const char* title = gtk_window_get_title(GTK_WINDOW(w.window_));
    return std::string(title ? title : "");
  });
}
std::optional<double> WebWindow::zoom() {
  return ask<double>([](WebWindow& w) { return webkit_web_view_get_zoom_level(w.web_view_); });
}

std::optional<Json> WebWindow::eval_with_result(std::string script) {
  if (on_ui_thread()) return std::nullopt;
  auto promise = std::make_shared<std::promise<std::optional<Json>>>();
  auto future = promise->get_future();
  auto self = shared_from_this();
  auto posted = post_to_ui_thread([self, promise, script = std::move(script)] {
    if (!self->window_) {
      promise->set_value(std::nullopt);
      return;
    }
    evaluate_for_json(self->web_view_, script, nullptr,
                      [promise](std::optional<Json> value) { promise->set_value(std::move(value)); });
  });
  if (!posted) return std::nullopt;
  return future.get();
}

// ---- Making windows -------------------------------------------------------------------------

namespace {

GdkWindowEdge edge_at(GtkWidget* widget, double x, double y, bool* found) {
  int width = gtk_widget_get_allocated_width(widget);
  int height = gtk_widget_get_allocated_height(widget);
  bool left = x < kResizeBorder, right = x > width - kResizeBorder;
  bool top = y < kResizeBorder, bottom = y > height - kResizeBorder;
  *found = left || right || top || bottom;
  if (top && left) return GDK_WINDOW_EDGE_NORTH_WEST;
  if (top && right) return GDK_WINDOW_EDGE_NORTH_EAST;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (top) return GDK_WINDOW_EDGE_NORTH;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (left) return GDK_WINDOW_EDGE_WEST;
  return GDK_WINDOW_EDGE_EAST;
}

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

// Whether a navigation to `url` was asked for and not yet answered; it is answered now.
bool take_asked_navigation(WebKitWebView* view, const char* url) {
  if (!view || !url) return false;
  auto& asked = asked_navigations(view);
  auto found = std::find(asked.rbegin(), asked.rend(), url);
  if (found == asked.rend()) return false;
  asked.erase(std::next(found).base());
  return true;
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

std::shared_ptr<WebWindow> window_for_view(const std::shared_ptr<AppShared>& app, WebKitWebView* view) {
  const auto* label = view ? static_cast<const std::string*>(g_object_get_data(G_OBJECT(view), "kiv-window-label")) : nullptr;
  if (!label) return nullptr;
  return AppHost(app).find_window(*label);
}

}  // namespace

void WindowFactory::install_default_icon(const std::shared_ptr<AppShared>& app) {
  const HostContext& context = app->context;
  if (context.icon_rgba.size() != static_cast<std::size_t>(context.icon_width) * context.icon_height * 4 ||
      context.icon_rgba.empty())
    return;
  GBytesPtr bytes(g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size()));
  auto icon = adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, context.icon_width,
                                              context.icon_height, context.icon_width * 4));
  gtk_window_set_default_icon(icon.get());
}

void WindowFactory::watch_downloads(const std::shared_ptr<AppShared>& app, WebKitWebContext* context) {
  // The web context lives as long as the program; each download's handlers go with it.
  connect_for_life<void(WebKitWebContext*, WebKitDownload*)>(
      context, "download-started", [weak_app = std::weak_ptr<AppShared>(app)](WebKitWebContext*, WebKitDownload* download) {
        webkit_download_set_allow_overwrite(download, FALSE);
        connect_for_life<gboolean(WebKitDownload*, gchar*)>(
            download, "decide-destination", [weak_app](WebKitDownload* download, gchar* suggested) -> gboolean {
              auto app = weak_app.lock();
              if (!app) return FALSE;
              auto window = window_for_view(app, webkit_download_get_web_view(download));
              auto dir = app->dirs.downloads_dir.value_or(std::filesystem::temp_directory_path());
              std::error_code ignored;
              std::filesystem::create_directories(dir, ignored);
              const auto limit = download_name_limit(dir);
              auto path = free_path(dir, safe_file_name(suggested ? suggested : "", limit), limit);
              if (window && window->download_handler_) {
                AppHost host(app);
                DownloadEvent event{DownloadEvent::Kind::Requested, "", path.string(), false};
                if (WebKitURIRequest* request = webkit_download_get_request(download)) {
                  event.url = webkit_uri_request_get_uri(request);
                }
                event.page_origin = page_origin_of(download);
                if (!window->download_handler_(host, event)) {
                  // Refused before a destination is set: nothing is written.
                  g_object_set_data(G_OBJECT(download), "kiv-refused", GINT_TO_POINTER(1));
                  webkit_download_cancel(download);
                  return TRUE;
                }
              }
              if (GCharPtr uri{g_filename_to_uri(path.c_str(), nullptr, nullptr)}) {
                webkit_download_set_destination(download, uri.get());
              }
              return TRUE;
            });
        connect_for_life<void(WebKitDownload*, GError*)>(download, "failed", [](WebKitDownload* download, GError*) {
          g_object_set_data(G_OBJECT(download), "kiv-failed", GINT_TO_POINTER(1));
        });
        connect_for_life<void(WebKitDownload*)>(download, "finished", [weak_app](WebKitDownload* download) {
          auto app = weak_app.lock();
          if (!app) return;
          auto window = window_for_view(app, webkit_download_get_web_view(download));
          if (!window || !window->download_handler_) return;
          if (g_object_get_data(G_OBJECT(download), "kiv-refused")) return;
          DownloadEvent event{DownloadEvent::Kind::Finished, "", std::nullopt, false};
          event.success = g_object_get_data(G_OBJECT(download), "kiv-failed") == nullptr;
          // The engine calls a transfer cut short by a clean close finished too: fewer bytes than
          // the server announced is a failure.
          if (WebKitURIResponse* response = webkit_download_get_response(download)) {
            guint64 expected = webkit_uri_response_get_content_length(response);
            if (expected > 0 && webkit_download_get_received_data_length(download) < expected) {
              event.success = false;
            }
          }
          if (const char* destination = webkit_download_get_destination(download)) {
            if (GCharPtr path{g_filename_from_uri(destination, nullptr, nullptr)}) event.path = path.get();
          }
          AppHost host(app);
          window->download_handler_(host, event);
        });
      });
}

Result<std::shared_ptr<WebWindow>> WindowFactory::create(const std::shared_ptr<AppShared>& app, WindowOptions options) {
  {
    std::lock_guard lock(app->windows_mutex);
    if (app->windows.count(options.label)) return fail("a window with label `" + options.label + "` already exists");
  }
  if (!app->web_context) return fail("the web context is not ready");
  // The engine aborts the whole program when it cannot get the descriptors for a new page's
  // process; refuse the window instead.
  if (const std::size_t left = free_descriptors(); left < kDescriptorsForAWindow) {
    return fail("too many open files: " + std::to_string(left) + " file descriptors left, a window needs " +
                std::to_string(kDescriptorsForAWindow));
  }
  auto window = std::make_shared<WebWindow>(app, options.label);
  window->download_handler_ = std::move(options.download_handler);
  window->home_ = std::move(options.home);
  window->page_loaded_ = std::move(options.on_page_loaded);
  window->first_page_ = resolve_page_url(options.url);

  GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(gtk_window), options.title.c_str());
  gtk_window_set_resizable(GTK_WINDOW(gtk_window), options.resizable);
  if (options.inner_size) {
    gtk_window_set_default_size(GTK_WINDOW(gtk_window), static_cast<int>(options.inner_size->width),
                                static_cast<int>(options.inner_size->height));
  }
  if (options.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options.min_inner_size->width);
    hints.min_height = static_cast<int>(options.min_inner_size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(gtk_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.position) {
    gtk_window_move(GTK_WINDOW(gtk_window), static_cast<int>(options.position->x), static_cast<int>(options.position->y));
  }
  gtk_window_set_decorated(GTK_WINDOW(gtk_window), options.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(gtk_window), options.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(gtk_window), options.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(gtk_window), options.skip_pager);
  // Not taking the focus on show is asked of the window manager through the user time; the
  // window still accepts the focus when clicked.
  gtk_window_set_focus_on_map(GTK_WINDOW(gtk_window), options.focused);
  if (options.sticky) gtk_window_stick(GTK_WINDOW(gtk_window));
  if (options.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(gtk_window);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(gtk_window, visual);
    gtk_widget_set_app_paintable(gtk_window, TRUE);
    connect_for_life<gboolean(GtkWidget*, cairo_t*)>(gtk_window, "draw", [](GtkWidget*, cairo_t* cr) -> gboolean {
      cairo_save(cr);
      cairo_set_source_rgba(cr, 0, 0, 0, 0);
      cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
      cairo_paint(cr);
      cairo_restore(cr);
      return FALSE;
    });
  }

  auto content = adopt(webkit_user_content_manager_new());
  std::string scripts = app->page_scripts;
  for (const auto& script : options.init_scripts) scripts += "\n;" + script;
  add_page_scripts(content.get(), scripts);

  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context, "user-content-manager",
                                            content.get(), nullptr));
  attach_call_channel(app, view, options.label);
  if (options.input_region_element) follow_input_region(content.get(), view, *options.input_region_element);
  pace_frames_to_display(GTK_WIDGET(view));
  content.reset();  // the view holds it now
  g_object_set_data_full(G_OBJECT(view), "kiv-window-label", new std::string(options.label),
                         [](gpointer label) { delete static_cast<std::string*>(label); });
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (options.user_agent) webkit_settings_set_user_agent(settings, options.user_agent->c_str());
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  } else if (GdkRGBA color; options.background && gdk_rgba_parse(&color, options.background->c_str())) {
    auto css = adopt(gtk_css_provider_new());
    const std::string rule =
        std::string("window { background-color: ") + GCharPtr(gdk_rgba_to_string(&color)).get() + "; }";
    gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(gtk_window), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    webkit_web_view_set_background_color(view, &color);
    window->own_page_background_ = true;
  }
  gtk_container_add(GTK_CONTAINER(gtk_window), GTK_WIDGET(view));

  window->window_ = gtk_window;
  window->web_view_ = view;

  // The window's own handlers hold it weakly and go with it.
  const std::weak_ptr<WebWindow> weak = window;
  auto& held = window->signals_->connections;
  held.push_back(connect<gboolean(GtkWidget*, GdkEvent*)>(gtk_window, "delete-event", [weak](GtkWidget*, GdkEvent*) -> gboolean {
    auto w = weak.lock();
    if (!w) return FALSE;
    auto& app = *w->app_;
    WindowEvent event{WindowEvent::Kind::CloseRequested};
    if (app.window_event) {
      AppHost host(app.shared_from_this());
      app.window_event(host, *w, event);
    }
    return event.prevent_close ? TRUE : FALSE;
  }));
  held.push_back(connect<gboolean(GtkWidget*, GdkEventWindowState*)>(
      gtk_window, "window-state-event", [weak](GtkWidget*, GdkEventWindowState* event) -> gboolean {
        auto w = weak.lock();
        if (!w) return FALSE;
        auto state = event->new_window_state;
        w->minimized_ = state & GDK_WINDOW_STATE_ICONIFIED;
        w->maximized_ = state & GDK_WINDOW_STATE_MAXIMIZED;
        w->fullscreen_ = state & GDK_WINDOW_STATE_FULLSCREEN;
        return FALSE;
      }));
  held.push_back(connect<gboolean(GtkWidget*, GdkEvent*)>(gtk_window, "focus-in-event", [weak](GtkWidget*, GdkEvent*) -> gboolean {
    auto w = weak.lock();
    if (!w) return FALSE;
    w->focused_ = true;
    if (w->app_->window_event) {
      WindowEvent event{WindowEvent::Kind::Focused};
      AppHost host(w->app_->shared_from_this());
      w->app_->window_event(host, *w, event);
    }
    return FALSE;
  }));
  held.push_back(connect<gboolean(GtkWidget*, GdkEvent*)>(gtk_window, "focus-out-event", [weak](GtkWidget*, GdkEvent*) -> gboolean {
    if (auto w = weak.lock()) w->focused_ = false;
    return FALSE;
  }));
  held.push_back(connect<void(GtkWidget*)>(gtk_window, "destroy", [weak](GtkWidget*) {
    auto w = weak.lock();
    if (!w) return;
    auto app = w->app_;
    std::shared_ptr<WebWindow> keep;
    {
      std::lock_guard lock(app->windows_mutex);
      auto it = app->windows.find(w->label_);
      if (it != app->windows.end() && it->second == w) {
        keep = it->second;
        app->windows.erase(it);
      }
    }
    w->window_ = nullptr;
    w->web_view_ = nullptr;
    app->forget_listeners(w->label_);
    if (app->window_event && keep) {
      WindowEvent event{WindowEvent::Kind::Destroyed};
      AppHost host(app);
      app->window_event(host, *keep, event);
    }
  }));
  // A frameless window still resizes from its edges and remembers presses for start_dragging.
  held.push_back(connect<gboolean(GtkWidget*, GdkEventButton*)>(
      view, "button-press-event", [weak](GtkWidget* widget, GdkEventButton* event) -> gboolean {
        auto w = weak.lock();
        if (!w || event->type != GDK_BUTTON_PRESS) return FALSE;
        if (event->button == GDK_BUTTON_PRIMARY && !gtk_window_get_decorated(GTK_WINDOW(w->window_)) &&
            gtk_window_get_resizable(GTK_WINDOW(w->window_)) && !w->maximized_) {
          bool at_edge = false;
          GdkWindowEdge edge = edge_at(widget, event->x, event->y, &at_edge);
          if (at_edge) {
            gtk_window_begin_resize_drag(GTK_WINDOW(w->window_), edge, static_cast<int>(event->button),
                                         static_cast<int>(event->x_root), static_cast<int>(event->y_root), event->time);
            return TRUE;
          }
        }
        w->last_press_ = WebWindow::Press{static_cast<int>(event->button), event->x_root, event->y_root, event->time};
        return FALSE;
      }));
  // A released button can no longer carry a drag: the window would follow the pointer until
  // the next click.
  held.push_back(connect<gboolean(GtkWidget*, GdkEventButton*)>(
      view, "button-release-event", [weak](GtkWidget*, GdkEventButton* event) -> gboolean {
        auto w = weak.lock();
        if (w && w->last_press_ && w->last_press_->button == static_cast<int>(event->button)) w->last_press_.reset();
        return FALSE;
      }));
  held.push_back(connect<void(WebKitWebView*, WebKitLoadEvent)>(
      view, "load-changed", [weak](WebKitWebView* view, WebKitLoadEvent event) {
        auto w = weak.lock();
        if (!w) return;
        if (event == WEBKIT_LOAD_FINISHED) {
          PageGuard::finished(*w);
          return;
        }
        if (event != WEBKIT_LOAD_COMMITTED) return;
        // Listeners belong to the page that made them.
        w->app_->forget_listeners(w->label_);
        const char* uri = webkit_web_view_get_uri(view);
        bool own_page = uri && g_str_has_prefix(uri, kPageScheme) && uri[std::strlen(kPageScheme)] == ':';
        if (w->own_page_background_ && !own_page) {
          const GdkRGBA white{1, 1, 1, 1};
          webkit_web_view_set_background_color(view, &white);
          w->own_page_background_ = false;
        }
        PageGuard::committed(*w);
      }));
  held.push_back(connect<gboolean(WebKitWebView*, WebKitLoadEvent, gchar*, GError*)>(
      view, "load-failed", [weak](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error) -> gboolean {
        auto w = weak.lock();
        return w && PageGuard::load_failed(*w, uri, error) ? TRUE : FALSE;
      }));
  held.push_back(connect<gboolean(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType)>(
      view, "decide-policy",
      [weak](WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) -> gboolean {
        auto w = weak.lock();
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
          auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
          WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
          take_asked_navigation(view, request ? webkit_uri_request_get_uri(request) : nullptr);
          return w && PageGuard::response(*w, response) ? TRUE : FALSE;
        }
        auto* navigation =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        if (w && PageGuard::navigation(*w, decision, navigation)) return TRUE;
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
        WebKitURIRequest* request = webkit_navigation_action_get_request(navigation);
        const char* target = request ? webkit_uri_request_get_uri(request) : nullptr;
        const char* current = webkit_web_view_get_uri(view);
        // Only our own pages, or the host itself, may open our page scheme.
        bool by_host = g_object_steal_data(G_OBJECT(view), "kiv-host-navigation") != nullptr;
        bool to_local = target && g_str_has_prefix(target, kPageScheme) && target[std::strlen(kPageScheme)] == ':';
        bool from_local =
            !current || !*current || g_str_has_prefix(current, kPageScheme) || g_str_has_prefix(current, "about:");
        if (to_local && !from_local && !by_host) {
          webkit_policy_decision_ignore(decision);
          return TRUE;
        }
        note_asked_navigation(view, target);
        return FALSE;
      }));
  // New windows are never opened by the engine itself.
  connect_for_life<GtkWidget*(WebKitWebView*, WebKitNavigationAction*)>(
      view, "create", [](WebKitWebView*, WebKitNavigationAction*) -> GtkWidget* { return nullptr; });

  {
    std::lock_guard lock(app->windows_mutex);
    app->windows.emplace(options.label, window);
  }
  webkit_web_view_load_uri(view, window->first_page_.c_str());
  if (options.visible) {
    gtk_widget_show_all(gtk_window);
    if (options.focused) gtk_window_present(GTK_WINDOW(gtk_window));
  } else {
    // The view itself is visible from the start: a view first shown together with its window,
    // later, gets key presses but never the text the input method makes of them.
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_realize(gtk_window);
  }
  return window;
}

}  // namespace kiv::host
