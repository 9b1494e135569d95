#!/usr/bin/python3
"""Stand-ins for desktop services on the session bus, for tests.

--notifications   owns org.freedesktop.Notifications (Notify, GetCapabilities,
                  GetServerInformation, CloseNotification); --body-markup makes it announce the
                  "body-markup" capability.
--file-manager    owns org.freedesktop.FileManager1 (ShowItems, ShowFolders).
--log FILE        one JSON line per method call received.

Prints "ready" once every name asked for is owned. Runs until killed or until its standard
input ends (so it never outlives the test that started it). Needs Debian's python3-dbus and
python3-gi.
"""
import argparse
import json
import os
import sys
import threading
import time

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

from dbus_values import plain
from standin_lifetime import end_with_parent

end_with_parent()

parser = argparse.ArgumentParser()
parser.add_argument("--notifications", action="store_true")
parser.add_argument("--body-markup", action="store_true")
parser.add_argument("--file-manager", action="store_true")
parser.add_argument("--log", required=True)
options = parser.parse_args()

log_lock = threading.Lock()


def record(entry):
    with log_lock, open(options.log, "a", encoding="utf-8") as log:
        log.write(json.dumps(entry) + "\n")


NOTIFICATIONS = "org.freedesktop.Notifications"
FILE_MANAGER = "org.freedesktop.FileManager1"


class Notifications(dbus.service.Object):
    next_id = 1

    @dbus.service.method(NOTIFICATIONS, in_signature="susssasa{sv}i", out_signature="u")
    def Notify(self, app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout):
        record({"call": "Notify", "app_name": plain(app_name), "replaces_id": plain(replaces_id),
                "app_icon": plain(app_icon), "summary": plain(summary), "body": plain(body),
                "actions": plain(actions), "hints": plain(hints), "expire_timeout": plain(expire_timeout)})
        Notifications.next_id += 1
        return Notifications.next_id - 1

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="as")
    def GetCapabilities(self):
        record({"call": "GetCapabilities"})
        return ["body", "body-markup"] if options.body_markup else ["body"]

    @dbus.service.method(NOTIFICATIONS, in_signature="", out_signature="ssss")
    def GetServerInformation(self):
        return ["kiv-test-notifications", "kiv", "1.0", "1.2"]

    @dbus.service.method(NOTIFICATIONS, in_signature="u", out_signature="")
    def CloseNotification(self, notification_id):
        record({"call": "CloseNotification", "id": plain(notification_id)})


class FileManager(dbus.service.Object):
    @dbus.service.method(FILE_MANAGER, in_signature="ass", out_signature="")
    def ShowItems(self, uris, startup_id):
        record({"call": "ShowItems", "uris": plain(uris), "startup_id": plain(startup_id)})

    @dbus.service.method(FILE_MANAGER, in_signature="ass", out_signature="")
    def ShowFolders(self, uris, startup_id):
        record({"call": "ShowFolders", "uris": plain(uris), "startup_id": plain(startup_id)})


def own(bus, name):
    # A stand-in of an earlier test may still be leaving the bus: wait for the name a little.
    deadline = time.monotonic() + 60
    while True:
        reply = bus.request_name(name, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
        if reply in (dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER, dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
            return
        if time.monotonic() > deadline:
            sys.exit("cannot own " + name)
        time.sleep(0.05)


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
objects = []
if options.notifications:
    objects.append(Notifications(bus, "/org/freedesktop/Notifications"))
    own(bus, NOTIFICATIONS)
if options.file_manager:
    objects.append(FileManager(bus, "/org/freedesktop/FileManager1"))
    own(bus, FILE_MANAGER)
loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin.fileno(), GLib.PRIORITY_DEFAULT, GLib.IO_IN | GLib.IO_HUP | GLib.IO_ERR,
                  lambda fd, condition: (not os.read(fd, 4096)) and loop.quit() or True)
print("ready", flush=True)
loop.run()
