#!/usr/bin/python3
"""Recordings cannot be turned against the user: whatever stands at a name the tool writes
or replaces is replaced as a name or refused, never followed, opened or truncated; two
tools on one record directory never replace each other's recordings. The built tool
against a real server (test-harness/with-audio-server), its path in MIVEX_AUDIO_BIN.
"""

import os
import stat
import time
import unittest

from capture_e2e_test import RATE, START_LINES, ServerTestCase, status_lines

QUIT_AT_ONCE = 3.0  # seconds QUIT may take on a loaded machine; a hang never ends


class Victim:
    """A file of the user's that a planted name points at: its bytes and mtime must stay."""

    def __init__(self, path):
        self.path = path
        with open(path, "wb") as out:
            out.write(b"the user's own text\n" * 70)
        old = time.time() - 3600
        os.utime(path, (old, old))
        self.before = self._stamp()

    def _stamp(self):
        with open(self.path, "rb") as f:
            return f.read(), os.stat(self.path).st_mtime_ns

    def untouched(self):
        return self._stamp() == self.before


class RecordSafetyTest(ServerTestCase):

    def setUp(self):
        super().setUp()
        self.feed_mic(seconds=60)
        self.play(seconds=60)

    def wait_next(self, cap, msg, before):
        """Waits for msg among the lines after the first `before`."""
        earlier = {id(line) for line in cap.lines()[:before]}
        cap.wait_for(lambda line: id(line) not in earlier and line.get("msg") == msg,
                     START_LINES, repr(msg))

    def record(self, cap, seconds):
        """START, seconds of capture, STOP; the lines of that capture."""
        before = len(cap.lines())
        cap.send("START")
        self.wait_next(cap, "capture_started", before)
        time.sleep(seconds)
        cap.send("STOP")
        self.wait_next(cap, "capture_stopped", before)
        return [(line.get("type"), line.get("msg")) for line in cap.lines()[before:]
                if "msg" in line]

    def quit_at_once(self, cap):
        began = time.monotonic()
        self.assertEqual(cap.quit(QUIT_AT_ONCE + 5), 0)
        self.assertLess(time.monotonic() - began, QUIT_AT_ONCE, "QUIT was held up")

    def assert_recording(self, path, seconds):
        self.assertTrue(stat.S_ISREG(os.lstat(path).st_mode), path)
        samples = self.read_recording(path)
        self.assertGreater(len(samples), seconds * RATE / 2, path)

    def test_planted_names_are_replaced_as_names_and_never_opened(self):
        rec = self.record_dir()
        os.makedirs(rec)
        victims = [Victim(os.path.join(self.tmp, f"victim{i}.txt")) for i in range(2)]
        os.symlink(victims[0].path, os.path.join(rec, "mic.wav"))
        os.mkfifo(os.path.join(rec, "system.wav"))
        os.symlink(victims[1].path, os.path.join(rec, "system.wav.partial"))
        os.mkfifo(os.path.join(rec, "mic.wav.partial"))
        device = os.path.join(rec, "device.wav")
        try:
            os.mknod(device, stat.S_IFCHR | 0o600, os.makedev(1, 3))
        except PermissionError:  # without CAP_MKNOD a FIFO stands in
            os.mkfifo(device)
        # A partial file that a killed run left behind.
        with open(os.path.join(rec, "mic.wav.AbCd1234.partial"), "wb") as stale:
            stale.write(b"RIFF")

        cap = self.capture(MIVEX_RECORD_DIR=rec)
        lines = self.record(cap, 1.5)
        self.assertIn(("status", "recording_paths"), lines)
        self.assertFalse([m for t, m in lines if m.startswith(("wav_", "recording_"))
                          and t == "warn"])
        for name in ("mic.wav", "system.wav"):
            self.assert_recording(os.path.join(rec, name), 1.5)
        self.assertTrue(all(v.untouched() for v in victims))
        self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(rec, "mic.wav.partial")).st_mode))
        self.assertTrue(os.path.islink(os.path.join(rec, "system.wav.partial")))
        self.assertFalse(os.path.exists(os.path.join(rec, "mic.wav.AbCd1234.partial")))

        # A regular mic.wav of the earlier capture is replaced; a device at the name is
        # replaced as a name too.
        first = os.stat(os.path.join(rec, "mic.wav")).st_ino
        os.rename(device, os.path.join(rec, "system.wav"))
        self.record(cap, 1.0)
        self.assertNotEqual(os.stat(os.path.join(rec, "mic.wav")).st_ino, first)
        self.assert_recording(os.path.join(rec, "system.wav"), 1.0)
        self.quit_at_once(cap)
        self.assertEqual(sorted(n for n in os.listdir(rec) if not n.endswith(".partial")),
                         ["mic.wav", "system.wav"])

    def test_unusable_names_give_a_clear_line_and_hold_nothing_up(self):
        victim_dir = os.path.join(self.tmp, "victim")
        os.makedirs(victim_dir)
        victim = Victim(os.path.join(victim_dir, "mic.wav"))
        planted = os.path.join(self.tmp, "planted")
        os.symlink(victim_dir, planted)
        blocked = os.path.join(self.tmp, "blocked")
        os.makedirs(os.path.join(blocked, "system.wav"))
        cap = self.capture(MIVEX_RECORD_DIR=planted)
        lines = self.record(cap, 0.5)
        self.assertIn(("warn", f"recording_dir_failed: {planted} is a symbolic link"), lines)
        self.assertTrue(victim.untouched())
        self.assertEqual(os.listdir(victim_dir), ["mic.wav"])
        cap.quit()

        cap = self.capture(MIVEX_RECORD_DIR=blocked)
        cap.send("START")
        _, line = cap.wait_for(lambda l: l.get("msg", "").startswith("wav_open_failed"),
                               START_LINES, "wav_open_failed")
        self.assertEqual(line, {"type": "warn", "msg": f"wav_open_failed path={blocked}/system.wav",
                                "err": "Is a directory"})
        cap.wait_msg("capture_started", START_LINES)
        self.quit_at_once(cap)
        self.assertEqual(os.listdir(blocked), ["system.wav"])

    def test_second_tool_on_one_directory_is_refused_and_leaves_the_first_alone(self):
        rec = self.record_dir()
        first = self.capture(MIVEX_RECORD_DIR=rec)
        first.send("START")
        first.wait_msg("capture_started", START_LINES)
        second = self.capture(MIVEX_RECORD_DIR=rec)
        lines = self.record(second, 1.0)
        self.assertIn(("warn", f"recording_dir_busy dir={rec} pid={first.proc.pid}: "
                               "another capture records there"), lines)
        self.assertNotIn(("status", "recording_paths"), lines)
        self.assertEqual(second.quit(), 0)
        time.sleep(1.0)
        first.send("STOP")
        first.wait_msg("capture_stopped", START_LINES)
        self.assertFalse([m for t, m in status_lines(first) if m.startswith(("wav_", "recording_d"))])
        # The first's recording holds its whole capture, about 2 s.
        self.assert_recording(os.path.join(rec, "mic.wav"), 3.0)
        self.assertEqual(first.quit(), 0)

        # Once the first has stopped, the directory is free again.
        third = self.capture(MIVEX_RECORD_DIR=rec)
        self.assertIn(("status", "recording_paths"), self.record(third, 0.3))
        self.assertEqual(third.quit(), 0)


if __name__ == "__main__":
    unittest.main()
