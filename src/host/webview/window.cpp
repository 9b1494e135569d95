/*
 * Carries out a window's operations on GTK and WebKit from whichever thread calls them. Commands
 * go through act, which runs or posts work and reports nothing back; questions go through ask,
 * which waits for the UI thread's answer. Both look at window_ only once they are on the UI
 * thread, so a call that comes after the window has gone does nothing or yields an empty optional.
 * eval_with_result has its own path, because its answer arrives in a later callback.
 */
#include "host/window.hpp"

#include "host/gobject.hpp"
#include "host/ui_thread.hpp"
#include "webview/application.hpp"
#include "webview/call_channel.hpp"
#include "webview/navigation_policy.hpp"
#include "webview/web_context.hpp"
#include "webview/window_signals.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <future>

namespace kiv::host {

WebWindow::WebWindow(std::weak_ptr<Application> app, std::string label)
    : app_(std::move(app)), label_(std::move(label)), signals_(std::make_unique<Signals>()) {}

// Defined here because deleting signals_ needs the complete Signals type.
WebWindow::~WebWindow() = default;

template <class F>
void WebWindow::act(F&& f) {
  // The work may run after the caller has let go of the window, so it holds a reference of its
  // own. For the same reason `f` is moved in, and callers must capture values, not references to
  // their locals.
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
    // Capturing `f` by reference is enough, as this call returns only with the result. An empty
    // optional means that there was no window or that the work threw.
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
    // Read when the work runs, not when the toggle was requested, so commands queued before it
    // have already been issued.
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
    // Presenting raises the window; the view needs the focus as well for key presses to reach the
    // page.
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
  act([p](WebWindow& w) {
    gtk_window_move(GTK_WINDOW(w.window_), static_cast<int>(std::lround(p.x)), static_cast<int>(std::lround(p.y)));
  });
}
void WebWindow::set_size(Size s) {
  act([s](WebWindow& w) {
    // GTK accepts only positive sizes: a width of 0.4 rounds to 0 and is raised to 1.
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
    // A window not yet realized has no GdkWindow, and the region is then dropped, not kept for
    // later.
    if (!gdk) return;
    // Starts empty and grows by each rectangle, overlaps included. An empty list therefore leaves
    // an empty region, and every click passes through; clear_input_region is what gives the whole
    // window its input back.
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
  // Goes through load_as_host so that the navigation policy lets our page scheme open even while
  // the view shows a remote page.
  act([url = resolve_page_url(url)](WebWindow& w) { load_as_host(w.web_view_, url.c_str()); });
}
void WebWindow::eval(std::string script) {
  act([script = std::move(script)](WebWindow& w) {
    webkit_web_view_evaluate_javascript(w.web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
  });
}
void WebWindow::eval(std::string script, std::function<void()> done) {
  // `done` runs with the last owner of the guard: the engine's callback, or this work when it
  // never runs.
  auto guard = call_on_release(std::move(done));
  // If the window is gone the script is skipped, but releasing the work still releases the guard,
  // so `done` runs in that case too.
  act([script = std::move(script), guard](WebWindow& w) {
    webkit_web_view_evaluate_javascript(
        w.web_view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the heap copy made for the callback, and drops it on return. The result and
          // any script error are discarded: `done` tells that the script has ended, not that it
          // succeeded.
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
    // gdk_event_free drops a reference to the event's window, so the event needs one of its own.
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
           // Used up by the drag: a second call returns false until another press is recorded. The
           // copy above keeps the values for GTK.
           w.last_press_.reset();
           gtk_window_begin_move_drag(GTK_WINDOW(w.window_), press.button, static_cast<int>(press.root_x),
                                      static_cast<int>(press.root_y), press.time);
           return true;
         })
      .value_or(false);
}

std::optional<bool> WebWindow::is_visible() {
  // This is the widget's own flag: a minimized window still counts as visible.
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
    // An empty string means that the window has no address yet; an empty optional means that there
    // is no answer from a window at all.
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
  // Waiting here on the UI thread would block the very thread that has to produce the result.
  if (on_ui_thread()) return std::nullopt;
  // Shared because both the posted work and the evaluation's callback need it, and the callback
  // can outlast the work. Just one of them sets the value.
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
  // Work that was not accepted will never set the promise, so waiting on the future has to be
  // avoided.
  if (!posted) return std::nullopt;
  return future.get();
}

}  // namespace kiv::host
