"""Ends a stand-in together with the process that started it.

A test that crashes never runs the code that would stop its stand-ins; a stand-in server left
running holds the test runner's output pipe open, and the runner then waits for it until its own
time limit. Each stand-in server calls end_with_parent() first thing.
"""
import os
import select
import threading


def end_with_parent():
    parent = os.getppid()
    try:
        watched = os.pidfd_open(parent)
    except ProcessLookupError:
        os._exit(0)  # already gone
    except OSError:
        return  # a kernel without process descriptors: the stand-in lives as before
    if os.getppid() != parent:
        os._exit(0)  # went before the watch began

    def watch():
        select.select([watched], [], [])  # readable once the parent has ended
        os._exit(0)

    threading.Thread(target=watch, daemon=True, name="end-with-parent").start()
