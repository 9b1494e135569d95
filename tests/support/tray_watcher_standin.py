#!/usr/bin/python3
"""A stand-in tray host for tests: owns org.kde.StatusNotifierWatcher on the session bus.

Every item that registers is inspected and written to --log as JSON lines:
  {"event": "registered", "service": ..., "path": ..., "sender": ...}
  {"event": "item", "properties": {...}}          the item's org.kde.StatusNotifierItem properties
  {"event": "menu", "items": [{"id", "label", "enabled", "visible"}, ...]}   its dbusmenu layout
Commands on standard input, one a line:
  click LABEL      sends Event(id, "clicked", ...) to the menu item labelled LABEL
                   and logs {"event": "clicked", "label": ..., "id": ...} (or "error")
Prints "ready" once the name is owned. Runs until killed or its input closes. Needs Debian's
python3-dbus and python3-gi.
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
parser.add_argument("--log", required=True)
options = parser.parse_args()

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"
PROPERTIES = "org.freedesktop.DBus.Properties"

log_lock = threading.Lock()


def record(entry):
    with log_lock, open(options.log, "a", encoding="utf-8") as log:
        log.write(json.dumps(entry) + "\n")


class Watcher(dbus.service.Object):
    def __init__(self, bus, path):
        super().__init__(bus, path)
        self.bus = bus
        self.items = []
        self.menu = None  # (service, path) of the last item's menu

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        service = str(service)
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        record({"event": "registered", "service": service, "path": path, "sender": str(sender)})
        self.items.append(name + path)
        self.StatusNotifierItemRegistered(name + path)
        GLib.idle_add(self.inspect, name, path)

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemUnregistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    def own_properties(self):
        return {
            "RegisteredStatusNotifierItems": dbus.Array(self.items, signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        return self.own_properties()[str(name)]

    @dbus.service.method(PROPERTIES, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return self.own_properties() if str(interface) == WATCHER else {}

    def inspect(self, name, path):
        try:
            item = self.bus.get_object(name, path)
            properties = item.GetAll(ITEM, dbus_interface=PROPERTIES)
            record({"event": "item", "properties": plain(properties)})
            menu_path = properties.get("Menu")
            if menu_path:
                self.menu = (name, str(menu_path))
                record({"event": "menu", "items": self.menu_items()})
        except dbus.DBusException as error:
            record({"event": "error", "text": str(error)})
        return False

    def menu_items(self):
        name, path = self.menu
        menu = self.bus.get_object(name, path)
        _, layout = menu.GetLayout(0, -1, dbus.Array([], signature="s"), dbus_interface=MENU)
        items = []
        for child in layout[2]:
            item_id, props, _ = child
            items.append({"id": int(item_id), "label": str(props.get("label", "")),
                          "enabled": bool(props.get("enabled", True)), "visible": bool(props.get("visible", True)),
                          "type": str(props.get("type", "standard"))})
        return items

    def click(self, label):
        if not self.menu:
            record({"event": "error", "text": "no menu registered"})
            return
        try:
            items = self.menu_items()
            chosen = [item for item in items if item["label"] == label]
            if not chosen:
                record({"event": "error", "text": "no item labelled " + label})
                return
            name, path = self.menu
            menu = self.bus.get_object(name, path)
            menu.Event(dbus.Int32(chosen[0]["id"]), "clicked", dbus.Int32(0, variant_level=1),
                       dbus.UInt32(int(time.time()) & 0xFFFFFFFF), dbus_interface=MENU)
            record({"event": "clicked", "label": label, "id": chosen[0]["id"]})
        except dbus.DBusException as error:
            record({"event": "error", "text": str(error)})


pending = b""


def on_input(source, condition):
    global pending
    data = os.read(sys.stdin.fileno(), 4096)
    if not data:
        loop.quit()
        return False
    pending += data
    while b"\n" in pending:
        line, pending = pending.split(b"\n", 1)
        command, _, argument = line.decode("utf-8").partition(" ")
        if command == "click":
            watcher.click(argument)
    return True


DBusGMainLoop(set_as_default=True)
bus = dbus.SessionBus()
watcher = Watcher(bus, "/StatusNotifierWatcher")
deadline = time.monotonic() + 60
while True:
    # A stand-in of an earlier test may still be leaving the bus: wait for the name a little.
    reply = bus.request_name(WATCHER, dbus.bus.NAME_FLAG_DO_NOT_QUEUE)
    if reply in (dbus.bus.REQUEST_NAME_REPLY_PRIMARY_OWNER, dbus.bus.REQUEST_NAME_REPLY_ALREADY_OWNER):
        break
    if time.monotonic() > deadline:
        sys.exit("cannot own " + WATCHER)
    time.sleep(0.05)
loop = GLib.MainLoop()
GLib.io_add_watch(sys.stdin.fileno(), GLib.IO_IN | GLib.IO_HUP, on_input)
print("ready", flush=True)
loop.run()
