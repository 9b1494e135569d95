#!/usr/bin/python3
"""Holds a passive grab of Ctrl+Shift+1 on the root window, as another program would.

Grabs the physical digit-one key with Control and Shift, then prints "grabbed" (or
"failed" when someone holds it already) and, for every press it receives, "pressed".
Runs until killed or its input closes. Needs Debian's python3-xlib.
"""
import os
import select
import sys

from Xlib import X, XK, display, error

screen_display = display.Display()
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

connection = screen_display.fileno()
while True:
    ready, _, _ = select.select([connection, sys.stdin.fileno()], [], [])
    if sys.stdin.fileno() in ready and not os.read(sys.stdin.fileno(), 1024):
        break
    while screen_display.pending_events():
        event = screen_display.next_event()
        if event.type == X.KeyPress:
            print("pressed", flush=True)
