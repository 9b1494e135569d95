/*
 * Connects a window's GTK and WebKit signals to handlers that record the window's state, tell the
 * application about window events and pass loads and policy decisions to the page guard. Handlers
 * are wrapped so that they run only while the window is alive, and they reach the application
 * through a weak reference too, doing without it once it has gone. A press is kept in last_press_
 * until its own button is released. Destruction clears the widget pointers that other handlers
 * use.
 */
#include "webview/window_signals.hpp"

#include "webview/application.hpp"
#include "webview/navigation_policy.hpp"
#include "webview/page_guard.hpp"

namespace kiv::host {
namespace {

// How close to a frameless window's edge a press starts a resize.
constexpr double kResizeBorder = 6.0;

// Corners are tested before sides, since a corner press meets both conditions. In an 800 by 600
// view, (3, 4) gives north-west and (3, 300) gives west, while x = 6 is already outside the
// border. East is also the result when no edge was hit, so `found` must be checked first.
GdkWindowEdge edge_at(GtkWidget* widget, double x, double y, bool* found) {
  int width = gtk_widget_get_allocated_width(widget);
  int height = gtk_widget_get_allocated_height(widget);
  bool left = x<kResizeBorder, right = x> width - kResizeBorder;
  bool top = y<kResizeBorder, bottom = y> height - kResizeBorder;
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

// Tells the application's window-event handler, while the application is there.
void tell_app(const std::shared_ptr<Application>& app, WebWindow& window, WindowEvent& event) {
  if (!app || !app->window_event) return;
  AppHost host(app);
  app->window_event(host, window, event);
}

}  // namespace

template <class R, class... Args>
void WebWindow::Signals::hold(WebWindow& window, gpointer instance, const char* signal,
                              R (*handler)(WebWindow&, Args...)) {
  // The weak reference avoids a cycle, because the window owns these connections. The window must
  // already be held by a shared_ptr here, or the reference stays empty and its handlers would not
  // run. `held` keeps the window alive through the call, even when on_destroy takes it out of the
  // map.
  window.signals_->connections.push_back(
      connect<R(Args...)>(instance, signal, [weak = window.weak_from_this(), handler](Args... args) -> R {
        if (auto held = weak.lock()) return handler(*held, args...);
        return R();
      }));
}

void WebWindow::Signals::connect_all(WebWindow& window) {
  hold(window, window.window_, "delete-event", &on_delete);
  hold(window, window.window_, "window-state-event", &on_window_state);
  hold(window, window.window_, "focus-in-event", &on_focus_in);
  hold(window, window.window_, "destroy", &on_destroy);
  hold(window, window.web_view_, "button-press-event", &on_button_press);
  hold(window, window.web_view_, "button-release-event", &on_button_release);
  hold(window, window.web_view_, "load-changed", &on_load_changed);
  hold(window, window.web_view_, "load-failed", &on_load_failed);
  hold(window, window.web_view_, "decide-policy", &on_decide_policy);
}

gboolean WebWindow::Signals::on_delete(WebWindow& window, GtkWidget*, GdkEvent*) {
  WindowEvent event{WindowEvent::Kind::CloseRequested};
  tell_app(window.app_.lock(), window, event);
  // TRUE stops GTK from going on to destroy the window.
  return event.prevent_close ? TRUE : FALSE;
}

gboolean WebWindow::Signals::on_window_state(WebWindow& window, GtkWidget*, GdkEventWindowState* event) {
  // The full new state is read, not the mask of changes, so a repeated event does no harm.
  // on_button_press relies on maximized_.
  auto state = event->new_window_state;
  window.minimized_ = state & GDK_WINDOW_STATE_ICONIFIED;
  window.maximized_ = state & GDK_WINDOW_STATE_MAXIMIZED;
  window.fullscreen_ = state & GDK_WINDOW_STATE_FULLSCREEN;
  return FALSE;
}

gboolean WebWindow::Signals::on_focus_in(WebWindow& window, GtkWidget*, GdkEvent*) {
  WindowEvent event{WindowEvent::Kind::Focused};
  tell_app(window.app_.lock(), window, event);
  return FALSE;
}

// The window leaves the application's map, which owns it, and its widgets are gone.
void WebWindow::Signals::on_destroy(WebWindow& window, GtkWidget*) {
  auto app = window.app_.lock();
  std::shared_ptr<WebWindow> mapped;
  if (app) {
    // The lock ends with this block, before the application's handler is called, so that handler
    // may take it again.
    std::lock_guard lock(app->windows_mutex);
    auto it = app->windows.find(window.label_);
    // Another window may be stored under the same label; it must stay.
    if (it != app->windows.end() && it->second.get() == &window) {
      mapped = std::move(it->second);
      app->windows.erase(it);
    }
  }
  window.window_ = nullptr;
  window.web_view_ = nullptr;
  if (!app) return;
  app->forget_listeners(window.label_);
  // A window that was not in the map under its label goes without a Destroyed event.
  if (!mapped) return;
  WindowEvent event{WindowEvent::Kind::Destroyed};
  tell_app(app, window, event);
}

// A frameless window still resizes from its edges and remembers presses for start_dragging.
gboolean WebWindow::Signals::on_button_press(WebWindow& window, GtkWidget* view, GdkEventButton* event) {
  // GTK reports a double click as an extra event after the ordinary presses; it is ignored here.
  if (event->type != GDK_BUTTON_PRESS) return FALSE;
  GtkWindow* gtk_window = GTK_WINDOW(window.window_);
  if (event->button == GDK_BUTTON_PRIMARY && !gtk_window_get_decorated(gtk_window) &&
      gtk_window_get_resizable(gtk_window) && !window.maximized_) {
    bool at_edge = false;
    GdkWindowEdge edge = edge_at(view, event->x, event->y, &at_edge);
    if (at_edge) {
      gtk_window_begin_resize_drag(gtk_window, edge, static_cast<int>(event->button), static_cast<int>(event->x_root),
                                   static_cast<int>(event->y_root), event->time);
      return TRUE;
    }
  }
  // A press that began a resize has returned already and is not remembered. The position is in
  // root coordinates, not the view's.
  window.last_press_ = Press{static_cast<int>(event->button), event->x_root, event->y_root, event->time};
  return FALSE;
}

// A released button can no longer carry a drag: the window would follow the pointer until the
// next click.
gboolean WebWindow::Signals::on_button_release(WebWindow& window, GtkWidget*, GdkEventButton* event) {
  // Releasing another button leaves the remembered press alone.
  if (window.last_press_ && window.last_press_->button == static_cast<int>(event->button)) window.last_press_.reset();
  return FALSE;
}

void WebWindow::Signals::on_load_changed(WebWindow& window, WebKitWebView* view, WebKitLoadEvent event) {
  if (event == WEBKIT_LOAD_FINISHED) {
    PageGuard::finished(window);
    return;
  }
  // Until the commit the old page is still in place, so its listeners must stay through the
  // earlier load stages.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  // Listeners belong to the page that made them.
  if (auto app = window.app_.lock()) app->forget_listeners(window.label_);
  // The colour of our own pages stays beneath them only.
  if (window.own_page_background_ && !is_own_page(webkit_web_view_get_uri(view))) {
    const GdkRGBA white{1, 1, 1, 1};
    webkit_web_view_set_background_color(view, &white);
    window.own_page_background_ = false;
  }
  PageGuard::committed(window);
}

gboolean WebWindow::Signals::on_load_failed(WebWindow& window, WebKitWebView*, WebKitLoadEvent, gchar* uri,
                                            GError* error) {
  // TRUE keeps WebKit from showing its own error page.
  return PageGuard::load_failed(window, uri, error) ? TRUE : FALSE;
}

// The window's page guard first, then our page scheme's rule.
gboolean WebWindow::Signals::on_decide_policy(WebWindow& window, WebKitWebView* view, WebKitPolicyDecision* decision,
                                              WebKitPolicyDecisionType type) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    // Runs before the guard, so it is given the responses the guard then takes over too.
    response_arrived(view, response);
    return PageGuard::response(window, response) ? TRUE : FALSE;
  }
  auto* navigation =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  if (PageGuard::navigation(window, decision, navigation)) return TRUE;
  // A new-window request gets past the guard to here and is left to WebKit's default.
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  return decide_navigation(view, decision, navigation);
}

}  // namespace kiv::host
