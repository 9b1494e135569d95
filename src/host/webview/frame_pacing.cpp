#include "webview/frame_pacing.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

namespace kiv::host {

void pace_frames_to_display(GtkWidget* view) {
  if (!GDK_IS_X11_DISPLAY(gtk_widget_get_display(view))) return;
  // After the view's own drawing, which queued the frame's upload: one round trip to the server
  // returns once it has taken the frame in, and tells the drawing library its shared memory is
  // free again.
  g_signal_connect_after(view, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t*, gpointer) -> gboolean {
                           gdk_display_sync(gtk_widget_get_display(widget));
                           return FALSE;
                         }),
                         nullptr);
}

}  // namespace kiv::host
