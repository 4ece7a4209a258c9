#!/usr/bin/python3
"""A scripted camera-access dialog for tests: the desktop's Access backend of the portal.

Usage: access-dialog.py ANSWER_FILE LOG_FILE

Each AccessDialog call reads ANSWER_FILE afresh, so a test can change its mind between calls:
"grant" allows, "deny" refuses, "fail" fails the call with a D-Bus error, "exit" ends the service
while the dialog is open (as a crashed dialog would; the bus starts it again for the next call
where a service file names it), anything else (or no file) leaves the dialog unanswered until the
caller gives up. Every call is logged to LOG_FILE as one line: the app id and the answer given.
"""

import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

BUS_NAME = "org.freedesktop.impl.portal.desktop.tavimo"
OBJECT_PATH = "/org/freedesktop/portal/desktop"
ACCESS = "org.freedesktop.impl.portal.Access"

# The portal's response codes: 0 success, 1 cancelled by the user.
GRANTED, REFUSED = 0, 1
FAILED = "org.freedesktop.DBus.Error.Failed"


class Access(dbus.service.Object):
    def __init__(self, bus, loop, answer_file, log_file):
        super().__init__(bus, OBJECT_PATH)
        self.loop = loop
        self.answer_file = answer_file
        self.log_file = log_file
        # Unanswered dialogs keep their reply callbacks, so the caller waits as it would for a person.
        self.pending = []

    def answer(self):
        try:
            with open(self.answer_file) as f:
                return f.read().strip()
        except OSError:
            return ""

    @dbus.service.method(ACCESS, in_signature="osssssa{sv}", out_signature="ua{sv}",
                         async_callbacks=("reply", "error"))
    def AccessDialog(self, handle, app_id, parent_window, title, subtitle, body, options, reply, error):
        answer = self.answer()
        with open(self.log_file, "a") as log:
            log.write(f"{app_id or '-'} {answer or 'none'}\n")
        if answer == "grant":
            reply(dbus.UInt32(GRANTED), dbus.Dictionary({}, signature="sv"))
        elif answer == "deny":
            reply(dbus.UInt32(REFUSED), dbus.Dictionary({}, signature="sv"))
        elif answer == "fail":
            error(dbus.DBusException("the dialog could not be shown", name=FAILED))
        elif answer == "exit":
            # Without a reply: the caller learns it only from the name's owner leaving.
            GLib.idle_add(self.loop.quit)
        else:
            self.pending.append(reply)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: access-dialog.py ANSWER_FILE LOG_FILE")
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    # The object is exported before the name is taken, so a caller that sees the name finds it.
    loop = GLib.MainLoop()
    service = Access(bus, loop, sys.argv[1], sys.argv[2])
    name = dbus.service.BusName(BUS_NAME, bus, do_not_queue=True)
    bus.call_on_disconnection(lambda _: loop.quit())
    loop.run()
    del name, service


if __name__ == "__main__":
    main()
