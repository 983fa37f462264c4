"""The real setup window as a screen reader sees it, on an X display.

Usage (inside dbus-run-session):
  window_e2e_check.py installing|paused <updater_bootstrap> <root> <repository-url> <display>

installing: the installation is held in its first download; checks the tree
  with its progress bar, extents against the X server's geometry, the focus
  following Tab, that a click on the hidden Retry does nothing, and a click
  on Cancel (exit status 130).
paused: the first run fails; checks the paused tree, Tab between the two
  buttons, then a click on Retry, whose run succeeds (exit status 0).
"""

import os
import re
import subprocess
import sys

import pyatspi
from gi.repository import Gio, GLib

from atspi_client_check import (ERROR_TEXT, TIMEOUT, CheckFailed, Launcher, call, check, children,
                                extents, has_state, launcher_running, session_bus, set_status,
                                shape, until, window_of)


def tool(display, *args):
    return subprocess.run(list(args), env=dict(os.environ, DISPLAY=display), check=True,
                          capture_output=True, text=True, timeout=TIMEOUT).stdout


def x_geometry(display):
    """The window's inner area on the screen, as the X server has it."""
    window_id = tool(display, "xdotool", "search", "--sync", "--name", "^Quillar Setup$").split()[0]
    info = tool(display, "xwininfo", "-id", window_id)
    value = {key: int(re.search(key + r":\s+(-?\d+)", info).group(1))
             for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height")}
    return window_id, (value["Absolute upper-left X"], value["Absolute upper-left Y"],
                       value["Width"], value["Height"])


def button_extents(window_size, x, width):
    w, h = window_size
    s = min(1.0, w / 360, h / 380)
    ox, oy = (w - 360 * s) / 2, (h - 380 * s) / 2
    left, top = round(x * s + ox), round(324 * s + oy)
    return (left, top, round((x + width) * s + ox) - left, round(356 * s + oy) - top)


def press_tab(display, window_id):
    tool(display, "xdotool", "windowfocus", "--sync", window_id)
    tool(display, "xdotool", "key", "Tab")


def raw_do_action(path):
    """DoAction(0) on one of our objects, addressed directly on the accessibility bus."""
    address = call(session_bus(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress",
                   None, "(s)")[0]
    bus = Gio.DBusConnection.new_for_address_sync(
        address, Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT |
        Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION, None, None)
    apps = call(bus, "org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root",
                "org.a11y.atspi.Accessible", "GetChildren", None, "(a(so))")[0]
    for name, root in apps:
        app_name = call(bus, name, root, "org.freedesktop.DBus.Properties", "Get",
                        GLib.Variant("(ss)", ("org.a11y.atspi.Accessible", "Name")), "(v)")[0]
        if app_name == "updater_bootstrap":
            try:
                return call(bus, name, path, "org.a11y.atspi.Action", "DoAction",
                            GLib.Variant("(i)", (0,)), "(b)")[0]
            except GLib.Error:
                return False
    raise CheckFailed("our application is not on the accessibility bus")


def installing(display, program):
    window = until(window_of, "the window on the accessibility bus")
    until(lambda: [r for r, _ in shape(window)] == ["notification", "progress bar",
                                                    "push button"],
          "the progress bar while downloading")
    status, bar, cancel = children(window)
    check(window.name == "Quillar Setup", "window name %r" % window.name)
    check(status.name.startswith("Downloading"), "status %r" % status.name)
    check(bar.name == status.name, "progress bar label %r" % bar.name)
    value = bar.queryValue()
    check(value.minimumValue == 0 and value.maximumValue == 100, "progress range")
    check(0 <= value.currentValue <= 100, "progress value %r" % value.currentValue)
    pattern = r"Download (\d+) percent; installation (\d+) percent"
    check(re.fullmatch(pattern, bar.description) is not None,
          "progress description %r" % bar.description)

    # The first bytes may still be arriving: the value and the description are
    # read one after the other, so wait until a reading finds them agreeing.
    def description_follows_value():
        current = bar.queryValue().currentValue
        match = re.fullmatch(pattern, bar.description)
        return match is not None and int(match.group(1)) == round(current)
    until(description_follows_value, "the progress description to follow its value")
    check(cancel.name == "Cancel", "cancel name %r" % cancel.name)

    window_id, geometry = x_geometry(display)
    until(lambda: extents(window, 0) == geometry, "window extents %r to match the X server's %r" %
          (extents(window, 0), geometry))
    check(extents(cancel, 1) == button_extents(geometry[2:], 72, 216), "cancel extents %r" %
          (extents(cancel, 1),))

    press_tab(display, window_id)
    until(lambda: has_state(cancel, pyatspi.STATE_FOCUSED), "Tab to focus Cancel")
    check(not has_state(window, pyatspi.STATE_FOCUSED), "the window gave up the focus")

    check(not raw_do_action("/org/a11y/atspi/accessible/4"), "a click on the hidden Retry")
    check(program.poll() is None, "the program goes on")
    check([r for r, _ in shape(window)] == ["notification", "progress bar", "push button"],
          "still installing")

    check(cancel.queryAction().doAction(0), "click on Cancel")
    status = program.wait(timeout=TIMEOUT)
    check(status == 130, "exit status after Cancel: %d" % status)


def paused(display, program):
    window = until(window_of, "the window on the accessibility bus")
    until(lambda: shape(window) == [("notification", "Installation paused"),
                                    ("label", ERROR_TEXT),
                                    ("push button", "Cancel"), ("push button", "Retry")],
          "the paused tree")
    _, _, cancel, retry = children(window)
    until(lambda: has_state(retry, pyatspi.STATE_FOCUSED), "Retry focused after the failure")
    window_id, geometry = x_geometry(display)
    check(extents(cancel, 1) == button_extents(geometry[2:], 72, 102), "cancel extents")
    check(extents(retry, 1) == button_extents(geometry[2:], 186, 102), "retry extents")

    press_tab(display, window_id)
    until(lambda: has_state(cancel, pyatspi.STATE_FOCUSED), "Tab to move to Cancel")
    press_tab(display, window_id)
    until(lambda: has_state(retry, pyatspi.STATE_FOCUSED), "Tab to wrap to Retry")

    check(retry.queryAction().doAction(0), "click on Retry")
    status = program.wait(timeout=TIMEOUT)
    check(status == 0, "exit status after Retry: %d" % status)


def main():
    scenario, binary, root, url, display = sys.argv[1:6]
    launcher = Launcher()
    program = None
    try:
        until(launcher_running, "the bus launcher")
        set_status(True)
        env = {k: v for k, v in os.environ.items() if k not in ("WAYLAND_DISPLAY",)}
        env["DISPLAY"] = display
        program = subprocess.Popen([binary, root, "stavik", url], env=env, stdout=sys.stdout,
                                   stderr=sys.stderr)
        {"installing": installing, "paused": paused}[scenario](display, program)
        print("window e2e check passed")
        return 0
    except CheckFailed as failure:
        print("FAILED: %s" % failure)
        return 1
    finally:
        if program is not None and program.poll() is None:
            program.kill()
            program.wait()
        launcher.stop()


if __name__ == "__main__":
    sys.exit(main())
