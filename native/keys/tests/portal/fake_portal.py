#!/usr/bin/python3
"""A desktop portal with the global shortcuts interface as its published
documentation has it (version 1), on the session bus, driven by lines on stdin:
  press ID / release ID   Activated / Deactivated for the last bound session
  close                   the session's Closed signal
and reporting on stdout: "ready", "session PATH" after CreateSession, "bound ID
TRIGGER" after each BindShortcuts.
--without-shortcuts: the portal is there but offers no global shortcuts.
--decline: the user declines the shortcut (Response 1)."""
import sys
import time

import dbus
import dbus.lowlevel
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

PORTAL = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SHORTCUTS = "org.freedesktop.portal.GlobalShortcuts"
PROPERTIES = "org.freedesktop.DBus.Properties"

WITHOUT = "--without-shortcuts" in sys.argv
DECLINE = "--decline" in sys.argv


def say(text):
    print(text, flush=True)


def sender_part(sender):
    return sender[1:].replace(".", "_")


class Portal(dbus.service.Object):
    def __init__(self, bus):
        super().__init__(bus, PATH)
        self.bus = bus
        self.session = None

    def signal(self, path, interface, member, signature, *args):
        message = dbus.lowlevel.SignalMessage(path, interface, member)
        message.append(*args, signature=signature)
        self.bus.send_message(message)

    def respond(self, request, code, results):
        # After the method's reply, as a portal's Request does.
        GLib.idle_add(lambda: self.signal(request, "org.freedesktop.portal.Request",
                                          "Response", "ua{sv}", dbus.UInt32(code), results)
                      and False)

    @dbus.service.method(PROPERTIES, in_signature="ss", out_signature="v")
    def Get(self, interface, name):
        if interface == SHORTCUTS and name == "version" and not WITHOUT:
            return dbus.UInt32(1, variant_level=1)
        raise dbus.exceptions.DBusException(
            "No such interface “%s”" % interface,
            name="org.freedesktop.DBus.Error.InvalidArgs")

    if not WITHOUT:
        @dbus.service.method(SHORTCUTS, in_signature="a{sv}", out_signature="o",
                             sender_keyword="sender")
        def CreateSession(self, options, sender=None):
            part = sender_part(sender)
            request = "%s/request/%s/%s" % (PATH, part, options["handle_token"])
            self.session = "%s/session/%s/%s" % (PATH, part, options["session_handle_token"])
            say("session " + self.session)
            self.respond(request, 0, {"session_handle": dbus.String(self.session)})
            return dbus.ObjectPath(request)

        @dbus.service.method(SHORTCUTS, in_signature="oa(sa{sv})sa{sv}", out_signature="o",
                             sender_keyword="sender")
        def BindShortcuts(self, session, shortcuts, parent, options, sender=None):
            request = "%s/request/%s/%s" % (PATH, sender_part(sender), options["handle_token"])
            for shortcut_id, properties in shortcuts:
                say("bound %s %s" % (shortcut_id, properties.get("preferred_trigger", "")))
            bound = dbus.Array([(i, {"description": p["description"],
                                     "trigger_description": p.get("preferred_trigger", "")})
                                for i, p in shortcuts], signature="(sa{sv})")
            self.respond(request, 1 if DECLINE else 0, {"shortcuts": bound})
            return dbus.ObjectPath(request)

    def command(self, line):
        words = line.split()
        if words and words[0] in ("press", "release") and self.session:
            member = "Activated" if words[0] == "press" else "Deactivated"
            self.signal(PATH, SHORTCUTS, member, "osta{sv}", dbus.ObjectPath(self.session),
                        words[1], dbus.UInt64(int(time.monotonic() * 1000)), {})
        elif words == ["close"] and self.session:
            self.signal(self.session, "org.freedesktop.portal.Session", "Closed", "a{sv}", {})
        say("done " + line.strip())


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    portal = Portal(bus)
    name = dbus.service.BusName(PORTAL, bus)
    loop = GLib.MainLoop()

    def on_input(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        portal.command(line)
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_input)
    say("ready")
    loop.run()
    del name


main()
