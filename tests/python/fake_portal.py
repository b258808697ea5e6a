"""A stand-in for the desktop portal's Settings interface, for a private session bus. It answers
the colour scheme given as its argument ("none": it has no such setting), through Read and
ReadOne, or ReadOne alone with --only-read-one; each line read from
its standard input ("0", "1" or "2") becomes the new scheme and is signalled as a change. It
prints "ready" once it owns the portal's name. Runs on the system interpreter, which has the
D-Bus bindings."""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

NAME = "org.freedesktop.portal.Desktop"
PATH = "/org/freedesktop/portal/desktop"
SETTINGS = "org.freedesktop.portal.Settings"
APPEARANCE = "org.freedesktop.appearance"
KEY = "color-scheme"


class Settings(dbus.service.Object):
    def __init__(self, bus, scheme, only_read_one):
        super().__init__(bus, PATH)
        self.scheme = scheme
        self.only_read_one = only_read_one

    def value(self, namespace, key, variant_level):
        if self.scheme is None or (namespace, key) != (APPEARANCE, KEY):
            raise dbus.exceptions.DBusException(
                "Requested setting not found", name="org.freedesktop.portal.Error.NotFound")
        return dbus.UInt32(self.scheme, variant_level=variant_level)

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def Read(self, namespace, key):
        if self.only_read_one:
            raise dbus.exceptions.DBusException(
                "No such method", name="org.freedesktop.DBus.Error.UnknownMethod")
        # As the portal's first version does: the value wrapped in one more variant.
        return self.value(namespace, key, 2)

    @dbus.service.method(SETTINGS, in_signature="ss", out_signature="v")
    def ReadOne(self, namespace, key):
        return self.value(namespace, key, 1)

    @dbus.service.signal(SETTINGS, signature="ssv")
    def SettingChanged(self, namespace, key, value):
        pass


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    settings = Settings(bus, None if sys.argv[1] == "none" else int(sys.argv[1]),
                        "--only-read-one" in sys.argv[2:])
    name = dbus.service.BusName(NAME, bus)
    loop = GLib.MainLoop()

    def on_line(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        settings.scheme = int(line)
        settings.SettingChanged(APPEARANCE, KEY, dbus.UInt32(settings.scheme, variant_level=1))
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
    print("ready", flush=True)
    loop.run()
    del name


if __name__ == "__main__":
    main()
