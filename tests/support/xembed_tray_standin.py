#!/usr/bin/python3
"""A stand-in XEmbed system tray for tests: owns the display's _NET_SYSTEM_TRAY_S<screen>
selection, as a panel's notification area does, and embeds nothing.

Prints "ready" once it owns the selection (or "failed" when it cannot). Runs until killed or its
input closes. Needs Debian's python3-xlib.
"""
import sys

from Xlib import X
from Xlib.protocol import event

from x_events import open_display, serve_until_input_closes

screen_display = open_display()
screen = screen_display.get_default_screen()
root = screen_display.screen().root
window = root.create_window(-1, -1, 1, 1, 0, X.CopyFromParent)
selection = screen_display.intern_atom("_NET_SYSTEM_TRAY_S%d" % screen)
window.set_selection_owner(selection, X.CurrentTime)
screen_display.sync()
if screen_display.get_selection_owner(selection) != window:
    print("failed", flush=True)
    sys.exit(1)
# Announce the tray, as the system-tray protocol asks of a new manager.
manager = screen_display.intern_atom("MANAGER")
root.send_event(
    event.ClientMessage(window=root, client_type=manager,
                                data=(32, [X.CurrentTime, selection, window.id, 0, 0])),
    event_mask=X.StructureNotifyMask)
screen_display.sync()
print("ready", flush=True)
serve_until_input_closes(screen_display)
