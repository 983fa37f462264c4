"""A private session bus with a stand-in accessibility bus launcher.

Usage: stand_in_bus.py PROBE ADDRESS [BUS_USER]

Starts a dbus-daemon (as BUS_USER when given; the caller is then root), owns
org.a11y.Bus on it with an active accessibility client, and answers GetAddress
with ADDRESS, in which "{bus}" stands for the daemon's own address, "{dir}" for
a scratch directory, "{marker}" for a file that a program run through the
address would create and "{tcp}" for the port of a TCP listener on 127.0.0.1.
Then runs the bridge probe on that bus and asks it to quit at once: the probe
ends only after its bridge has connected to the session bus and, if it went
that far, to the accessibility bus. Prints what the stand-in saw:

  get-address <calls>
  connections <unique names the probe's connections got on the bus>
  marker <yes|no>
  tcp-connections <count>
"""

import os
import pwd
import shutil
import socket
import subprocess
import sys
import tempfile
import threading

from gi.repository import Gio, GLib

INTROSPECTION = """
<node>
  <interface name="org.a11y.Bus">
    <method name="GetAddress"><arg type="s" direction="out"/></method>
  </interface>
  <interface name="org.a11y.Status">
    <property name="IsEnabled" type="b" access="read"/>
    <property name="ScreenReaderEnabled" type="b" access="read"/>
  </interface>
</node>
"""

CONFIG = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=%s</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
"""


def escape(text):
    """A D-Bus address value: bytes outside the optionally-escaped set as %xx."""
    safe = set(b"abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_/.\\*")
    return "".join(chr(b) if b in safe else "%%%02x" % b for b in text.encode())


def start_daemon(directory, user):
    config = os.path.join(directory, "bus.conf")
    with open(config, "w") as file:
        file.write(CONFIG % os.path.join(directory, "bus"))
    command = ["dbus-daemon", "--config-file=" + config, "--nofork", "--print-address=1"]
    if user is not None:
        entry = pwd.getpwnam(user)
        os.chown(directory, entry.pw_uid, entry.pw_gid)
        command = ["setpriv", "--reuid=%d" % entry.pw_uid, "--regid=%d" % entry.pw_gid,
                   "--clear-groups", "--"] + command
    daemon = subprocess.Popen(command, stdout=subprocess.PIPE, text=True)
    address = daemon.stdout.readline().strip()
    if not address:
        raise SystemExit("dbus-daemon did not start")
    return daemon, address


def main():
    probe, template = sys.argv[1], sys.argv[2]
    user = sys.argv[3] if len(sys.argv) > 3 else None
    directory = tempfile.mkdtemp()
    os.chmod(directory, 0o755)
    daemon, address = start_daemon(directory, user)
    marker = os.path.join(directory, "marker")

    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(8)
    tcp_connections = []

    def accept():
        while True:
            try:
                connection, _ = listener.accept()
            except OSError:
                return
            tcp_connections.append(1)
            connection.close()

    threading.Thread(target=accept, daemon=True).start()
    answer = (template.replace("{bus}", address).replace("{dir}", escape(directory))
              .replace("{marker}", escape(marker))
              .replace("{tcp}", str(listener.getsockname()[1])))

    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    ours = bus.get_unique_name()
    calls = []
    names = set()

    def on_call(connection, sender, path, interface, method, parameters, invocation):
        calls.append(sender)
        invocation.return_value(GLib.Variant("(s)", (answer,)))

    def on_property(connection, sender, path, interface, name):
        return GLib.Variant("b", name == "IsEnabled")

    def on_owner_changed(connection, sender, path, interface, signal, parameters):
        name, _, new_owner = parameters.unpack()
        if name.startswith(":") and name == new_owner and name != ours:
            names.add(name)

    info = Gio.DBusNodeInfo.new_for_xml(INTROSPECTION)
    for interface in info.interfaces:
        bus.register_object("/org/a11y/bus", interface, on_call, on_property, None)
    bus.signal_subscribe("org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
                         "/org/freedesktop/DBus", None, Gio.DBusSignalFlags.NONE,
                         on_owner_changed)
    reply = bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "RequestName", GLib.Variant("(su)", ("org.a11y.Bus", 4)), None,
                          Gio.DBusCallFlags.NONE, -1, None)
    if reply.unpack()[0] != 1:
        raise SystemExit("could not own org.a11y.Bus")

    environment = dict(os.environ, DBUS_SESSION_BUS_ADDRESS=address)
    child = subprocess.Popen([probe], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             env=environment)
    child.stdin.write(b"quit\n")
    child.stdin.close()
    loop = GLib.MainLoop()
    GLib.child_watch_add(GLib.PRIORITY_DEFAULT, child.pid, lambda *_: loop.quit())
    loop.run()
    # Every signal the daemon sent before this reply is dispatched next.
    bus.call_sync("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                  "GetId", None, None, Gio.DBusCallFlags.NONE, -1, None)
    context = GLib.MainContext.default()
    while context.iteration(False):
        pass

    print("get-address %d" % len(calls))
    print("connections %d" % len(names))
    print("marker %s" % ("yes" if os.path.exists(marker) else "no"))
    print("tcp-connections %d" % len(tcp_connections))
    sys.stdout.flush()
    bus.close_sync(None)
    daemon.terminate()
    daemon.wait()
    listener.close()
    shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
