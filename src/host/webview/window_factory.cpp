// Making a window: its widget, its web view, their backgrounds and its signals, in that order.
#include "webview/window_factory.hpp"

#include "calls/page_channel.hpp"
#include "host/descriptors.hpp"
#include "host/gobject.hpp"
#include "webview/call_channel.hpp"
#include "webview/frame_pacing.hpp"
#include "webview/input_region.hpp"
#include "webview/navigation_policy.hpp"
#include "webview/web_context.hpp"
#include "webview/window_signals.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace kiv::host {
namespace {

// Whether `app` can take a new window labelled `label` now.
Result<> room_for(const Application& app, const std::string& label) {
  {
    std::lock_guard lock(app.windows_mutex);
    if (app.windows.count(label)) return fail("a window with label `" + label + "` already exists");
  }
  if (!app.web_context) return fail("the web context is not ready");
  // The engine aborts the whole program when it cannot get the descriptors for a new page's
  // process; refuse the window instead.
  if (const std::size_t left = free_descriptors(); left < kDescriptorsForAWindow) {
    return fail("too many open files: " + std::to_string(left) + " file descriptors left, a window needs " +
                std::to_string(kDescriptorsForAWindow));
  }
  return {};
}

gboolean paint_clear(GtkWidget*, cairo_t* cr) {
  cairo_save(cr);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_paint(cr);
  cairo_restore(cr);
  return FALSE;
}

// A window of which only what the page paints is seen.
void make_see_through(GtkWidget* gtk_window) {
  GdkScreen* screen = gtk_widget_get_screen(gtk_window);
  if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(gtk_window, visual);
  gtk_widget_set_app_paintable(gtk_window, TRUE);
  connect_for_life<gboolean(GtkWidget*, cairo_t*)>(gtk_window, "draw", &paint_clear);
}

GtkWidget* make_gtk_window(const WindowOptions& options) {
  GtkWidget* gtk_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(gtk_window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_resizable(window, options.resizable);
  if (options.inner_size) {
    gtk_window_set_default_size(window, static_cast<int>(options.inner_size->width),
                                static_cast<int>(options.inner_size->height));
  }
  if (options.min_inner_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(options.min_inner_size->width);
    hints.min_height = static_cast<int>(options.min_inner_size->height);
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (options.position) {
    gtk_window_move(window, static_cast<int>(options.position->x), static_cast<int>(options.position->y));
  }
  gtk_window_set_decorated(window, options.decorations);
  gtk_window_set_keep_above(window, options.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, options.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, options.skip_pager);
  // Not taking the focus on show is asked of the window manager through the user time; the
  // window still accepts the focus when clicked.
  gtk_window_set_focus_on_map(window, options.focused);
  if (options.sticky) gtk_window_stick(window);
  if (options.transparent) make_see_through(gtk_window);
  return gtk_window;
}

// The view's content manager: the app's page scripts, then the window's own.
GObjectPtr<WebKitUserContentManager> make_content(const Application& app, const WindowOptions& options) {
  auto content = adopt(webkit_user_content_manager_new());
  std::string scripts = app.page_scripts;
  for (const auto& script : options.init_scripts) scripts += "\n;" + script;
  add_page_scripts(content.get(), scripts);
  return content;
}

WebKitWebView* make_web_view(const std::shared_ptr<Application>& app, const WindowOptions& options) {
  auto content = make_content(*app, options);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app->web_context,
                                            "user-content-manager", content.get(), nullptr));
  connect_page_calls(view, options.label, app, app->router);
  if (options.input_region_element) follow_input_region(content.get(), view, *options.input_region_element);
  pace_frames_to_display(GTK_WIDGET(view));
  g_object_set_data_full(G_OBJECT(view), kWindowLabel, new std::string(options.label),
                         [](gpointer label) { delete static_cast<std::string*>(label); });
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  if (options.user_agent) webkit_settings_set_user_agent(settings, options.user_agent->c_str());
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  return view;
}

// The window's colour, through its style.
void set_window_colour(GtkWidget* gtk_window, const GdkRGBA& colour) {
  auto css = adopt(gtk_css_provider_new());
  const std::string rule =
      std::string("window { background-color: ") + GCharPtr(gdk_rgba_to_string(&colour)).get() + "; }";
  gtk_css_provider_load_from_data(css.get(), rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(gtk_window), GTK_STYLE_PROVIDER(css.get()),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

// Paints what lies beneath the page; true when the view took the window's background colour.
bool paint_background(GtkWidget* gtk_window, WebKitWebView* view, const WindowOptions& options) {
  if (options.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    return false;
  }
  GdkRGBA colour;
  if (!options.background || !gdk_rgba_parse(&colour, options.background->c_str())) return false;
  set_window_colour(gtk_window, colour);
  webkit_web_view_set_background_color(view, &colour);
  return true;
}

// Shows the window as it was asked to be, or readies it hidden.
void show_as_asked(GtkWidget* gtk_window, WebKitWebView* view, const WindowOptions& options) {
  if (options.visible) {
    gtk_widget_show_all(gtk_window);
    if (options.focused) gtk_window_present(GTK_WINDOW(gtk_window));
  } else {
    // The view itself is visible from the start: a view first shown together with its window,
    // later, gets key presses but never the text the input method makes of them.
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_realize(gtk_window);
  }
}

}  // namespace

void WindowFactory::install_default_icon(const std::shared_ptr<Application>& app) {
  const HostContext& context = app->context;
  if (context.icon_rgba.size() != static_cast<std::size_t>(context.icon_width) * context.icon_height * 4 ||
      context.icon_rgba.empty())
    return;
  GBytesPtr bytes(g_bytes_new(context.icon_rgba.data(), context.icon_rgba.size()));
  auto icon = adopt(gdk_pixbuf_new_from_bytes(bytes.get(), GDK_COLORSPACE_RGB, TRUE, 8, context.icon_width,
                                              context.icon_height, context.icon_width * 4));
  gtk_window_set_default_icon(icon.get());
}

Result<std::shared_ptr<WebWindow>> WindowFactory::create(const std::shared_ptr<Application>& app,
                                                         WindowOptions options) {
  if (auto room = room_for(*app, options.label); !room) return std::unexpected(room.error());
  auto window = std::make_shared<WebWindow>(app, options.label);
  window->download_handler_ = std::move(options.download_handler);
  window->home_ = std::move(options.home);
  window->page_loaded_ = std::move(options.on_page_loaded);
  window->first_page_ = resolve_page_url(options.url);

  window->window_ = make_gtk_window(options);
  window->web_view_ = make_web_view(app, options);
  window->own_page_background_ = paint_background(window->window_, window->web_view_, options);
  gtk_container_add(GTK_CONTAINER(window->window_), GTK_WIDGET(window->web_view_));
  WebWindow::Signals::connect_all(*window);
  refuse_engine_windows(window->web_view_);

  {
    // The app owns its windows; a window only refers to the app.
    std::lock_guard lock(app->windows_mutex);
    app->windows.emplace(options.label, window);
  }
  webkit_web_view_load_uri(window->web_view_, window->first_page_.c_str());
  show_as_asked(window->window_, window->web_view_, options);
  return window;
}

}  // namespace kiv::host
