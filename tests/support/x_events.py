"""Shared by the X stand-ins: serving a display's events until standard input closes."""
import os
import select
import sys


def serve_until_input_closes(screen_display, on_event=lambda event: None):
    """Hands every event of `screen_display` to `on_event` until standard input closes."""
    connection = screen_display.fileno()
    while True:
        ready, _, _ = select.select([connection, sys.stdin.fileno()], [], [])
        if sys.stdin.fileno() in ready and not os.read(sys.stdin.fileno(), 1024):
            return
        while screen_display.pending_events():
            on_event(screen_display.next_event())
