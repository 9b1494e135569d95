"""Shared by the X stand-ins: opening the session's display, and serving its events until
standard input closes."""
import os
import select
import sys

from Xlib import display
from Xlib.support import unix_connect


def open_display():
    """The session's display, reached as GTK and the X tools reach it: by its abstract socket.

    python-xlib would take the socket file in /tmp/.X11-unix first, and on a machine where
    several sessions start X servers that file can belong to another server: a server that
    picks its own display number writes no lock file, so one started later for the same number
    replaces the file. The abstract socket stays with the server that made it."""
    plain = unix_connect._get_unix_socket

    def abstract_first(address):
        if not address.startswith("\0"):
            try:
                return plain("\0" + address)
            except OSError:
                pass
        return plain(address)

    unix_connect._get_unix_socket = abstract_first
    return display.Display()


def serve_until_input_closes(screen_display, on_event=lambda event: None):
    """Hands every event of `screen_display` to `on_event` until standard input closes."""
    connection = screen_display.fileno()
    while True:
        ready, _, _ = select.select([connection, sys.stdin.fileno()], [], [])
        if sys.stdin.fileno() in ready and not os.read(sys.stdin.fileno(), 1024):
            return
        while screen_display.pending_events():
            on_event(screen_display.next_event())
