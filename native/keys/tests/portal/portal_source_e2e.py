#!/usr/bin/python3
"""The portal source end to end on a private session bus (run under
dbus-run-session) against fake_portal.py: binding, hold and double lines,
cancel when the session closes, signals from other clients ignored, and the
error lines when the portal cannot serve."""
import json
import os
import selectors
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.environ.get("MIVEX_KEYS_BIN", "mivex-keys")


class Lines:
    """A child's standard output read line by line, each wait bounded."""

    def __init__(self, process):
        self.process = process
        self.buffer = b""
        self.selector = selectors.DefaultSelector()
        self.selector.register(process.stdout, selectors.EVENT_READ)

    def next(self, what, seconds=10):
        limit = time.monotonic() + seconds
        while b"\n" not in self.buffer:
            left = limit - time.monotonic()
            if left <= 0 or not self.selector.select(left):
                raise AssertionError("no line within %ss while waiting for %s" % (seconds, what))
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                raise AssertionError("output ended while waiting for %s" % what)
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line.decode()

    def rest(self):
        return [line for line in self.buffer.decode().split("\n") if line] + [
            line for line in self.process.stdout.read().decode().split("\n") if line]


def tool_environment(**settings):
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("DISPLAY", "MIVEX_KEYS_SOURCE", "MIVEX_KEYS_TRIGGER")}
    environment.update(settings)
    return environment


class FakePortal:
    def __init__(self, *options):
        self.process = subprocess.Popen([sys.executable, os.path.join(HERE, "fake_portal.py"),
                                         *options], stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE)
        self.lines = Lines(self.process)
        assert self.lines.next("the fake portal") == "ready"

    def send(self, command):
        self.process.stdin.write((command + "\n").encode())
        self.process.stdin.flush()
        assert self.lines.next(command) == "done " + command

    def close(self):
        self.process.stdin.close()
        self.process.wait(10)
        self.process.stdout.close()


class Tool:
    def __init__(self, **settings):
        self.process = subprocess.Popen([TOOL], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.PIPE, env=tool_environment(**settings))
        self.lines = Lines(self.process)

    def line(self, what):
        return json.loads(self.lines.next(what))

    def end(self):
        self.process.stdin.close()
        status = self.process.wait(10)
        lines = [json.loads(line) for line in self.lines.rest()]
        self.process.stdout.close()
        self.process.stderr.close()
        return status, lines


class PortalSource(unittest.TestCase):
    def setUp(self):
        self.portal = FakePortal()

    def tearDown(self):
        self.portal.close()

    def start(self, **settings):
        tool = Tool(MIVEX_KEYS_SOURCE="portal", **settings)
        self.assertEqual(tool.line("ready"), {"type": "ready"})
        self.session = self.portal.lines.next("the session").split(" ", 1)[1]
        return tool

    def test_binds_the_preferred_trigger_and_holds(self):
        tool = self.start(MIVEX_KEYS_TRIGGER="hold", MIVEX_KEYS_SHORTCUT="CTRL+ALT+d")
        self.assertEqual(self.portal.lines.next("the binding"), "bound talk CTRL+ALT+d")
        self.portal.send("press talk")
        self.assertEqual(tool.line("down"),
                         {"type": "hold", "key": "shortcut", "state": "down"})
        self.portal.send("release talk")
        up = tool.line("up")
        self.assertEqual({k: up[k] for k in ("type", "key", "state")},
                         {"type": "hold", "key": "shortcut", "state": "up"})
        self.assertGreaterEqual(up["held_ms"], 200)
        # A session closed while the shortcut is held cancels.
        self.portal.send("press talk")
        self.assertEqual(tool.line("down")["state"], "down")
        self.portal.send("close")
        self.assertEqual(tool.line("cancel"),
                         {"type": "hold", "key": "shortcut", "state": "cancel"})
        self.assertEqual(tool.end(), (0, []))

    def test_two_quick_activations_are_a_double_and_other_shortcuts_nothing(self):
        tool = self.start()
        self.assertEqual(self.portal.lines.next("the binding"), "bound talk LOGO+space")
        for _ in range(2):
            self.portal.send("press talk")
            self.portal.send("release talk")
        self.assertEqual(tool.line("double"), {"type": "double", "key": "shortcut"})
        for _ in range(2):
            self.portal.send("press other")
            self.portal.send("release other")
        self.assertEqual(tool.end(), (0, []))

    def test_chosen_in_a_wayland_session_without_readable_keyboards(self):
        if any(os.access(os.path.join("/dev/input", name), os.R_OK)
               for name in (os.listdir("/dev/input") if os.path.isdir("/dev/input") else [])):
            self.skipTest("a readable node under /dev/input would be chosen first")
        tool = Tool(WAYLAND_DISPLAY="wayland-test")
        self.assertEqual(tool.line("ready"), {"type": "ready"})
        self.assertTrue(self.portal.lines.next("the session").startswith("session "))
        self.assertEqual(tool.end(), (0, []))

    def test_activations_sent_by_another_client_are_ignored(self):
        tool = self.start(MIVEX_KEYS_TRIGGER="hold", MIVEX_KEYS_HOLD_MIN_MS="1")
        self.portal.lines.next("the binding")
        subprocess.run(["busctl", "--user", "emit", "/org/freedesktop/portal/desktop",
                        "org.freedesktop.portal.GlobalShortcuts", "Activated", "osta{sv}",
                        self.session, "talk", "0", "0"], check=True)
        # The portal's own signal comes after the impostor's on the bus.
        self.portal.send("release talk")
        self.assertEqual(tool.end(), (0, []))


class PortalFailures(unittest.TestCase):
    def error_of(self, *options, **settings):
        portal = FakePortal(*options)
        try:
            tool = Tool(**settings)
            status, lines = tool.end()
        finally:
            portal.close()
        self.assertEqual(status, 2)
        self.assertEqual(len(lines), 1)
        self.assertEqual(lines[0]["type"], "error")
        return lines[0]["message"]

    def test_a_portal_without_global_shortcuts(self):
        message = self.error_of("--without-shortcuts", MIVEX_KEYS_SOURCE="portal")
        self.assertIn("no desktop portal offering global shortcuts", message)
        self.assertIn("use a desktop whose portal offers global shortcuts", message)

    def test_a_declined_shortcut(self):
        message = self.error_of("--decline", MIVEX_KEYS_SOURCE="portal")
        self.assertIn("the shortcut was declined", message)


if __name__ == "__main__":
    unittest.main(verbosity=2)
