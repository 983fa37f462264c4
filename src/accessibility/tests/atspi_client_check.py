"""Walks the setup window's accessibility tree as a screen reader would.

Run inside a private session bus (dbus-run-session). Starts the accessibility
bus launcher, marks an accessibility client as active, starts the probe given
on the command line (a stand-in window driving our bridge) and checks what
AT-SPI clients see: the tree, roles, names, values, extents, states, actions,
the events, and activation following org.a11y.Status.
"""

import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading
import time

import pyatspi
from gi.repository import Gio, GLib

TIMEOUT = 60.0
APP_NAME = "updater_bootstrap"
ELLIPSIS = "\u2026"
ERROR_TEXT = ("We couldn\u2019t install Quillar. Check your connection and disk space, "
              "then try again.")


class CheckFailed(Exception):
    pass


def check(condition, what):
    if not condition:
        raise CheckFailed(what)


def until(predicate, what, timeout=TIMEOUT):
    """Waits for predicate() to hold, pumping events meanwhile."""
    deadline = time.monotonic() + timeout
    last_error = None
    while time.monotonic() < deadline:
        try:
            value = predicate()
            if value:
                return value
        except Exception as error:  # the tree may be changing under us
            last_error = error
        pump(0.05)
    raise CheckFailed("timed out waiting for %s (last error: %r)" % (what, last_error))


def pump(seconds):
    context = GLib.MainContext.default()
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        while context.iteration(False):
            pass
        time.sleep(0.01)


class Probe:
    def __init__(self, program):
        self.process = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        text=True, bufsize=1)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.process.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def send(self, command):
        self.process.stdin.write(command + "\n")
        self.process.stdin.flush()
        self.expect("done " + command.split()[0])

    def expect(self, wanted, timeout=TIMEOUT):
        deadline = time.monotonic() + timeout
        seen = []
        while time.monotonic() < deadline:
            pump(0)
            try:
                line = self.lines.get(timeout=0.05)
            except queue.Empty:
                continue
            if line is None:
                raise CheckFailed("probe ended while waiting for %r (saw %r)" % (wanted, seen))
            if line == wanted:
                return
            seen.append(line)
        raise CheckFailed("no %r from the probe (saw %r)" % (wanted, seen))

    def quit(self):
        self.process.stdin.write("quit\n")
        self.process.stdin.close()
        self.expect("bye")
        return self.process.wait(timeout=TIMEOUT)


def session_bus():
    return Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(bus, destination, path, interface, method, args, reply_type):
    reply = bus.call_sync(destination, path, interface, method, args,
                          GLib.VariantType(reply_type) if reply_type else None,
                          Gio.DBusCallFlags.NONE, int(TIMEOUT * 1000), None)
    return reply.unpack() if reply is not None else None


def launcher_running():
    return call(session_bus(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "NameHasOwner", GLib.Variant("(s)", ("org.a11y.Bus",)),
                "(b)")[0]


class Launcher:
    """The accessibility bus launcher of this session.

    It keeps IsEnabled in GSettings (kept in memory here, so nothing outlives
    the run) and puts the accessibility bus's socket under XDG_RUNTIME_DIR (a
    directory of this run's own, so runs side by side do not share a bus).
    """

    def __init__(self):
        self.runtime_dir = tempfile.mkdtemp(prefix="atspi-run-")
        os.chmod(self.runtime_dir, 0o700)
        self.process = subprocess.Popen(
            ["/usr/libexec/at-spi-bus-launcher"],
            env=dict(os.environ, GSETTINGS_BACKEND="memory", XDG_RUNTIME_DIR=self.runtime_dir))

    def stop(self):
        self.process.terminate()
        self.process.wait(timeout=TIMEOUT)
        shutil.rmtree(self.runtime_dir, ignore_errors=True)


def set_status(enabled, name="IsEnabled"):
    call(session_bus(), "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
         GLib.Variant("(ssv)", ("org.a11y.Status", name, GLib.Variant("b", enabled))), None)


def our_app():
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is not None and app.name == APP_NAME:
            return app
    return None


def window_of():
    app = our_app()
    if app is None or app.childCount != 1:
        return None
    return app[0]


def children(node):
    return [node[i] for i in range(node.childCount)]


def shape(window):
    return [(child.getRoleName(), child.name) for child in children(window)]


def extents(node, coord_type):
    e = node.queryComponent().getExtents(coord_type)
    return (e.x, e.y, e.width, e.height)


def has_state(node, state):
    return node.getState().contains(state)


def relation_targets(node, relation_type):
    return [relation.getTarget(i) for relation in node.getRelationSet()
            if relation.getRelationType() == relation_type
            for i in range(relation.getNTargets())]


def record_with_roles(log):
    """Logs (type, source role, source name, detail1) of the events screen
    readers speak from."""
    def on_event(e):
        try:
            log.append((e.type, e.source.getRoleName(), e.source.name, e.detail1))
        except Exception:  # a source already gone
            log.append((e.type, None, None, e.detail1))
    pyatspi.Registry.registerEventListener(on_event, "object:state-changed:showing",
                                           "object:state-changed:focused", "object:text-changed")


def first_index(log, wanted):
    """Index of the first entry that matches wanted (None matches anything)."""
    for i, entry in enumerate(log):
        if all(w is None or w == e for w, e in zip(wanted, entry)):
            return i
    return None


def main():
    launcher = Launcher()
    events = []
    with_roles = []
    try:
        until(launcher_running, "the accessibility bus launcher")
        set_status(False)
        set_status(False, "ScreenReaderEnabled")

        # No client yet: the window is not on the accessibility bus.
        probe = Probe(sys.argv[1])
        probe.expect("ready")
        probe.send("checking")
        check(our_app() is None, "registered without an accessibility client")

        set_status(True)
        probe.expect("request initial-tree")

        # Checking: Window, Status and Cancel.
        window = until(window_of, "our application with its window")
        check(window.getRoleName() == "frame", "window role: %s" % window.getRoleName())
        check(window.name == "Quillar Setup", "window name: %r" % window.name)
        check(our_app().getRoleName() == "application", "application role")
        until(lambda: shape(window) == [("notification", "Checking for updates" + ELLIPSIS),
                                        ("push button", "Cancel")], "the checking tree")
        check(extents(window, 0) == (100, 50, 360, 380), "window screen extents %r" %
              (extents(window, 0),))
        check(extents(window, 1) == (0, 0, 360, 380), "window extents %r" % (extents(window, 1),))
        check(has_state(window, pyatspi.STATE_FOCUSED), "the window has the focus at first")
        check(has_state(window, pyatspi.STATE_ACTIVE), "the window is active")

        pyatspi.Registry.registerEventListener(
            lambda e: events.append((e.type, e.source.name if e.source else None, e.detail1,
                                     e.any_data)),
            "object:property-change:accessible-name", "object:property-change:accessible-value",
            "object:property-change:accessible-description", "object:state-changed:focused",
            "object:state-changed:showing", "object:children-changed", "object:announcement",
            "window:activate", "window:deactivate")
        record_with_roles(with_roles)
        pump(0.2)

        # Installing at 50/20: the progress bar with its value and description.
        probe.send("installing 50 20")
        until(lambda: [r for r, _ in shape(window)] == ["notification", "progress bar",
                                                        "push button"], "the progress bar")
        status, bar, cancel = children(window)
        check(status.name == "Downloading" + ELLIPSIS, "status name %r" % status.name)
        check(bar.name == "Downloading" + ELLIPSIS, "progress bar name %r" % bar.name)
        value = bar.queryValue()
        check((value.currentValue, value.minimumValue, value.maximumValue) == (50, 0, 100),
              "progress value %r" % ((value.currentValue, value.minimumValue,
                                      value.maximumValue),))
        check(bar.description == "Download 50 percent; installation 20 percent",
              "progress description %r" % bar.description)
        check(extents(bar, 0) == (190, 294, 180, 8), "bar extents %r" % (extents(bar, 0),))
        check(extents(status, 1) == (20, 206, 320, 28), "status extents %r" %
              (extents(status, 1),))
        check(extents(cancel, 0) == (172, 374, 216, 32), "cancel extents %r" %
              (extents(cancel, 0),))
        check(status.getAttributes() and "live:polite" in status.getAttributes(),
              "status is a polite live region: %r" % status.getAttributes())
        check(bar.getIndexInParent() == 1 and bar.parent.name == "Quillar Setup", "bar parent")
        hit = window.queryComponent().getAccessibleAtPoint(200, 380, 0)
        check(hit is not None and hit.name == "Cancel", "the button at a screen point")

        # The status is a notification with its text, shown again with each new text.
        text = status.queryText()
        check(text.characterCount == 12, "status characters %d" % text.characterCount)
        check(text.getText(0, -1) == "Downloading" + ELLIPSIS and text.getText(11, 12) == ELLIPSIS,
              "status text %r" % text.getText(0, -1))
        check(text.getTextAtOffset(3, pyatspi.TEXT_BOUNDARY_WORD_START)[0] ==
              "Downloading" + ELLIPSIS, "the word at offset 3")
        reshown = ("object:state-changed:showing", "notification", "Downloading" + ELLIPSIS, 1)
        until(lambda: first_index(with_roles, reshown) is not None, "the status shown again")

        probe.send("installing 75 40")
        until(lambda: bar.queryValue().currentValue == 75, "the value to follow")
        until(lambda: ("object:property-change:accessible-value", bar.name) in
              [(t, n) for t, n, _, _ in events], "a value change event")
        until(lambda: bar.description == "Download 75 percent; installation 40 percent",
              "the description to follow")
        check(with_roles.count(reshown) == 1, "the status shown again without a new text")

        # The buttons' actions come back as requests.
        action = cancel.queryAction()
        names = [action.getName(i) for i in range(action.nActions)]
        check(names == ["click", "focus"], "cancel actions %r" % names)
        check(action.doAction(0), "click on Cancel")
        probe.expect("request action 3 click")
        check(action.doAction(1), "focus on Cancel")
        probe.expect("request action 3 focus")
        until(lambda: has_state(cancel, pyatspi.STATE_FOCUSED), "Cancel to have the focus")
        check(not has_state(window, pyatspi.STATE_FOCUSED), "the window gave up the focus")
        until(lambda: ("object:state-changed:focused", "Cancel", 1) in
              [(t, n, d) for t, n, d, _ in events], "a focus event on Cancel")
        check(cancel.queryComponent().grabFocus(), "grab focus on Cancel")
        probe.expect("request action 3 focus")

        # Paused: the error message and Retry.
        probe.send("paused")
        until(lambda: shape(window) == [("notification", "Installation paused"),
                                        ("label", ERROR_TEXT),
                                        ("push button", "Cancel"), ("push button", "Retry")],
              "the paused tree")
        retry = children(window)[3]
        until(lambda: has_state(retry, pyatspi.STATE_FOCUSED), "Retry to have the focus")
        check(extents(children(window)[2], 1) == (72, 324, 102, 32), "cancel beside retry")
        check(extents(retry, 1) == (186, 324, 102, 32), "retry extents")
        check(retry.queryAction().doAction(0), "click on Retry")
        probe.expect("request action 4 click")
        until(lambda: ("object:property-change:accessible-name", "Installation paused") in
              [(t, n) for t, n, _, _ in events], "the status name change event")
        until(lambda: any(t.startswith("object:children-changed:add") for t, _, _, _ in events),
              "a children-added event")
        until(lambda: any(t.startswith("object:children-changed:remove") for t, _, _, _ in events),
              "a children-removed event")
        until(lambda: any(t.startswith("object:announcement") and d == ERROR_TEXT
                          for t, _, _, d in events), "the error message announced")

        # The paused status, explained by the error message, is spoken before
        # the focus moves to Retry.
        status, error = children(window)[:2]
        check([t.name for t in relation_targets(status, pyatspi.RELATION_DESCRIBED_BY)] ==
              [ERROR_TEXT], "the status described by the error message")
        check([t.name for t in relation_targets(error, pyatspi.RELATION_DESCRIPTION_FOR)] ==
              ["Installation paused"], "the error message describes the status")
        check(error.queryText().getText(0, -1) == ERROR_TEXT, "the error message's text")
        shown = first_index(with_roles, ("object:state-changed:showing", "notification",
                                         "Installation paused", 1))
        focused = first_index(with_roles, ("object:state-changed:focused", "push button",
                                           "Retry", 1))
        check(shown is not None and focused is not None and shown < focused,
              "the paused status before the focus on Retry: %r" % with_roles)
        check(not any(t.startswith("object:text-changed") and r == "notification"
                      for t, r, _, _ in with_roles), "no text-changed events from the status")

        # A resize: bounds follow the layout.
        probe.send("resize 720 760 2")
        until(lambda: extents(retry, 1) == (372, 648, 204, 64), "retry extents after a resize")
        check(extents(window, 1) == (0, 0, 720, 760), "window extents after a resize")
        probe.send("move 10 20")
        until(lambda: extents(retry, 0) == (382, 668, 204, 64), "screen extents after a move")

        # The window losing the keyboard focus.
        probe.send("window-focus 0")
        until(lambda: not has_state(window, pyatspi.STATE_ACTIVE), "the window inactive")
        check(not has_state(retry, pyatspi.STATE_FOCUSED), "no focus while inactive")
        probe.send("window-focus 1")
        until(lambda: has_state(retry, pyatspi.STATE_FOCUSED), "the focus back on Retry")

        # Completed: Window and Status only.
        probe.send("completed")
        until(lambda: shape(window) == [("notification", "Starting" + ELLIPSIS)],
              "the completed tree")
        until(lambda: has_state(window, pyatspi.STATE_FOCUSED), "the window focused again")

        # No client: the bridge deactivates and leaves the bus; a client again: a new tree.
        set_status(False)
        probe.expect("request deactivated")
        until(lambda: our_app() is None, "the application to leave the desktop")
        del with_roles[:]
        set_status(True, "ScreenReaderEnabled")
        probe.expect("request initial-tree")
        window = until(window_of, "the application back")
        until(lambda: shape(window) == [("notification", "Starting" + ELLIPSIS)],
              "the tree again")

        # A new window: first the window, then its status.
        shown = ("object:state-changed:showing", "notification", "Starting" + ELLIPSIS, 1)
        until(lambda: first_index(with_roles, shown) is not None, "the status shown")
        focused = first_index(with_roles, ("object:state-changed:focused", "frame", None, 1))
        check(focused is not None and focused < first_index(with_roles, shown),
              "the window's focus before its status: %r" % with_roles)

        status = probe.quit()
        check(status == 0, "probe status %d" % status)
        print("atspi client check passed")
        return 0
    except CheckFailed as failure:
        print("FAILED: %s" % failure)
        print("events seen: %r" % events[-40:])
        return 1
    finally:
        launcher.stop()


if __name__ == "__main__":
    sys.exit(main())
