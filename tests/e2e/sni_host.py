#!/usr/bin/env python3
"""A stand-in StatusNotifierItem host (as KDE, Xfce and GNOME's AppIndicator run one) on the
session bus: it owns org.kde.StatusNotifierWatcher, says a host is there, and waits for an
item to register. Then it prints the item as one JSON line (its bus name, IconName and
ToolTip) and, for every line "activate" on standard input, calls the item's Activate as a
host does on a click, printing "activated". It answers on the bus all the while.

Exit codes: 0 done, 1 no item registered, 77 python3-gi is missing.
"""
import json
import sys

try:
    import gi
    gi.require_version("Gio", "2.0")
    from gi.repository import Gio, GLib
except (ImportError, ValueError):
    print("python3-gi is not installed", file=sys.stderr)
    sys.exit(77)

WATCHER_XML = """<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>"""

items = []
loop = GLib.MainLoop()
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(_conn, sender, _path, _iface, method, params, invocation):
    if method == "RegisterStatusNotifierItem":
        service = params.unpack()[0]
        # A bare path means the item lives on the caller's own connection.
        name, path = (sender, service) if service.startswith("/") else (service, "/StatusNotifierItem")
        items.append((name, path))
        invocation.return_value(None)
        loop.quit()
    else:
        invocation.return_value(None)


def get_property(_conn, _sender, _path, _iface, name):
    return {"RegisteredStatusNotifierItems": GLib.Variant("as", [f"{n}{p}" for n, p in items]),
            "IsStatusNotifierHostRegistered": GLib.Variant("b", True),
            "ProtocolVersion": GLib.Variant("i", 0)}[name]


def item_property(name, path, prop):
    reply = bus.call_sync(name, path, "org.freedesktop.DBus.Properties", "Get",
                          GLib.Variant("(ss)", ("org.kde.StatusNotifierItem", prop)),
                          GLib.VariantType("(v)"), Gio.DBusCallFlags.NONE, 5000, None)
    return reply.unpack()[0]


def main():
    node = Gio.DBusNodeInfo.new_for_xml(WATCHER_XML)
    bus.register_object("/StatusNotifierWatcher", node.interfaces[0], call, get_property, None)
    owned = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                          GLib.Variant("(su)", ("org.kde.StatusNotifierWatcher", 4)), GLib.VariantType("(u)"),
                          Gio.DBusCallFlags.NONE, 5000, None).unpack()[0]
    if owned != 1:
        print("org.kde.StatusNotifierWatcher is taken", file=sys.stderr)
        return 1
    print("ready", flush=True)
    GLib.timeout_add_seconds(60, loop.quit)
    loop.run()
    if not items:
        print("no item registered", file=sys.stderr)
        return 1
    name, path = items[0]
    tooltip = item_property(name, path, "ToolTip")
    print(json.dumps({"service": name, "icon_name": item_property(name, path, "IconName"),
                      "tooltip_title": tooltip[2], "tooltip_text": tooltip[3]}), flush=True)
    # The host keeps answering (the program asks the watcher whether a host is there) while
    # it waits for its orders.
    done = GLib.MainLoop()

    def replied(connection, result):
        try:
            connection.call_finish(result)
            print("activated", flush=True)
        except GLib.Error as e:
            print(f"activate failed: {e.message}", flush=True)

    def order(_source, _condition):
        line = sys.stdin.readline()
        if not line:
            done.quit()
            return False
        if line.strip() == "activate":
            bus.call(name, path, "org.kde.StatusNotifierItem", "Activate", GLib.Variant("(ii)", (0, 0)), None,
                     Gio.DBusCallFlags.NONE, 5000, None, replied)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, order)
    done.run()
    return 0


if __name__ == "__main__":
    sys.exit(main())
