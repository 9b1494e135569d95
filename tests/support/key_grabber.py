#!/usr/bin/python3
"""Holds a passive grab of Ctrl+Shift+1 on the root window, as another program would.

Grabs the physical digit-one key with Control and Shift, then prints "grabbed" (or
"failed" when someone holds it already) and, for every press it receives, "pressed".
Runs until killed or its input closes. Needs Debian's python3-xlib.
"""
import sys

from Xlib import X, XK, error

from x_events import open_display, serve_until_input_closes

screen_display = open_display()
root = screen_display.screen().root
keycode = screen_display.keysym_to_keycode(XK.string_to_keysym("1"))
failures = []
catcher = error.CatchError(error.BadAccess)
root.grab_key(keycode, X.ControlMask | X.ShiftMask, False, X.GrabModeAsync, X.GrabModeAsync, onerror=catcher)
screen_display.sync()
if catcher.get_error():
    print("failed", flush=True)
    sys.exit(1)
print("grabbed", flush=True)



def on_event(event):
    if event.type == X.KeyPress:
        print("pressed", flush=True)


serve_until_input_closes(screen_display, on_event)
