#!/usr/bin/python3
"""Each harness script answers --help with its usage and starts nothing, and
those that play or capture refuse to run outside with-audio-server.

Every program a script could start (servers, Xvfb, players) is a stub on PATH
that leaves a mark when it runs.
"""

import os
import stat
import subprocess
import tempfile
import unittest

HARNESS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ROOT = os.path.dirname(HARNESS)
SCRIPTS = ["with-audio-server", "feed-mic", "play-tone", "demo-capture",
           "x11/start-xvfb", "x11/stop-xvfb", "x11/press-keys", "../scripts/demo",
           "../scripts/figures", "../scripts/lib/show-programs"]
STARTABLE = ["Xvfb", "xdotool", "pulseaudio", "pipewire", "pipewire-pulse", "wireplumber",
             "dbus-daemon", "paplay", "parec", "pactl", "espeak-ng", "sox", "cmake",
             "cpack", "apt-get", "sudo"]
# What the environment may point at: a server and a display that are not the harness's.
FOREIGN = {"PULSE_SERVER": "unix:/nonexistent/pulse/native", "DISPLAY": ":99"}


class ScriptsTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="mivex-help-")
        self.addCleanup(self.tmp.cleanup)
        self.marks = os.path.join(self.tmp.name, "started")
        stubs = os.path.join(self.tmp.name, "bin")
        os.mkdir(stubs)
        for name in STARTABLE:
            path = os.path.join(stubs, name)
            with open(path, "w") as stub:
                stub.write(f"#!/bin/sh\necho {name} >>'{self.marks}'\n")
            os.chmod(path, stat.S_IRWXU)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith("MIVEX_") and k not in ("PULSE_SERVER", "DISPLAY")}
        self.env = dict(env, PATH=stubs + os.pathsep + env["PATH"], **FOREIGN)

    def run_script(self, script, *args):
        return subprocess.run([os.path.join(HARNESS, script), *args], env=self.env,
                              capture_output=True, text=True, timeout=30,
                              stdin=subprocess.DEVNULL)

    def started(self):
        if not os.path.exists(self.marks):
            return []
        with open(self.marks) as marks:
            return marks.read().split()

    def test_help_prints_usage_and_starts_nothing(self):
        for script in SCRIPTS:
            for flag in ("--help", "-h"):
                with self.subTest(script=script, flag=flag):
                    done = self.run_script(script, flag)
                    self.assertEqual(done.returncode, 0, done.stderr)
                    name = os.path.basename(script)
                    self.assertRegex(done.stdout, rf"(?im)^usage: (\S*/)?{name}\b")
                    self.assertEqual(self.started(), [], "--help started programs")

    def test_refuses_servers_it_did_not_start(self):
        cases = [("play-tone", ["--seconds", "0.1"], "with-audio-server"),
                 ("demo-capture", ["--binary", "/bin/true", "--out", self.tmp.name],
                  "with-audio-server"),
                 ("x11/press-keys", [":99", "key", "64"], "start-xvfb"),
                 ("x11/stop-xvfb", [str(os.getpid())], "start-xvfb")]
        for script, args, hint in cases:
            with self.subTest(script=script):
                done = self.run_script(script, *args)
                self.assertNotEqual(done.returncode, 0, done.stdout)
                self.assertIn(hint, done.stderr)
                self.assertEqual(self.started(), [], "reached a server or display")

    def test_play_tone_refuses_a_foreign_server_inside_a_harness_session(self):
        # Under a harness session whose PULSE_SERVER was changed afterwards.
        self.env.update(MIVEX_HARNESS_SERVER="pulseaudio", MIVEX_HARNESS_DIR=self.tmp.name)
        done = self.run_script("play-tone", "--seconds", "0.1")
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("not the private server", done.stderr)
        self.assertEqual(self.started(), [])


if __name__ == "__main__":
    unittest.main()
