// Host-internal: the native signals of a window and of its web view, one named handler each,
// and the connections the window holds for them.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

#include "host/gobject.hpp"
#include "host/window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <vector>

namespace kiv::host {

// Held by the window, so its handlers are disconnected when it goes. Each handler runs with the
// window, and only while the window is there. UI thread only.
struct WebWindow::Signals {
  // Connects the handlers to the window's widget and web view, which it already has.
  static void connect_all(WebWindow& window);

  std::vector<SignalConnection> connections;

 private:
  // Connects `handler` to `signal` of `instance`; the handler gets the window first. Once the
  // window has gone the signal gets its default answer (FALSE: the next handler runs).
  template <class R, class... Args>
  static void hold(WebWindow& window, gpointer instance, const char* signal, R (*handler)(WebWindow&, Args...));

  // The window's.
  static gboolean on_delete(WebWindow& window, GtkWidget*, GdkEvent*);
  static gboolean on_window_state(WebWindow& window, GtkWidget*, GdkEventWindowState* event);
  static gboolean on_focus_in(WebWindow& window, GtkWidget*, GdkEvent*);
  static void on_destroy(WebWindow& window, GtkWidget*);
  // Its web view's.
  static gboolean on_button_press(WebWindow& window, GtkWidget* view, GdkEventButton* event);
  static gboolean on_button_release(WebWindow& window, GtkWidget*, GdkEventButton* event);
  static void on_load_changed(WebWindow& window, WebKitWebView* view, WebKitLoadEvent event);
  static gboolean on_load_failed(WebWindow& window, WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error);
  static gboolean on_decide_policy(WebWindow& window, WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type);
};

}  // namespace kiv::host
