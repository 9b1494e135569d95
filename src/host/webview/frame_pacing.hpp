// Host-internal: a web view's frames reach the X server no faster than it takes them in.
#pragma once

#ifndef KIV_HOST_INTERNALS
#error "a header internal to the host: outside src/host, include the public headers (host/...)"
#endif

typedef struct _GtkWidget GtkWidget;

namespace kiv::host {

// UI thread. On X11, every frame `view` draws is waited for at the X server before the next one
// is drawn. Without it, an animated page (the boot page's turning cube) hands the X server its
// frames faster than a slow or busy server takes them in; each frame waiting in the queue holds
// a full-window block of X shared memory, and the memory those blocks touched stays with the
// process for good. Waiting also lets the engine skip frames nobody would have seen.
void pace_frames_to_display(GtkWidget* view);

}  // namespace kiv::host
