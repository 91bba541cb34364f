#!/usr/bin/python3
"""Hosts that go away from standard output: the tool must still stop, finish
both recordings with true headers, and exit with status 0.

Runs under test-harness/with-audio-server; argv[1] is the tool, argv[2] the
harness directory."""

import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import unittest

TOOL, HARNESS = sys.argv[1], sys.argv[2]
STOPPED = "capture_stopped"
QUITTING = '{"type":"status","msg":"quitting"}'


def wav_sizes(path):
    with open(path, "rb") as f:
        data = f.read()
    riff, = struct.unpack_from("<I", data, 4)
    data_bytes, = struct.unpack_from("<I", data, 40)
    return len(data), riff, data_bytes


class HostLeavesTest(unittest.TestCase):
    def setUp(self):
        self.feeder = subprocess.Popen(
            [os.path.join(HARNESS, "feed-mic"), "--tone", "440", "--seconds", "20"])
        self.addCleanup(self.feeder.kill)
        self.record_dir = tempfile.mkdtemp(prefix="mivex-host-leaves-")
        self.addCleanup(shutil.rmtree, self.record_dir, True)
        env = dict(os.environ, MIVEX_RECORD_DIR=self.record_dir)
        self.proc = subprocess.Popen([TOOL], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env)
        self.addCleanup(self.proc.kill)
        self.lines = []
        self.reader = threading.Thread(
            target=lambda: self.lines.extend(self.proc.stderr.read().decode().splitlines()))
        self.reader.start()
        self.send(b"START\n")

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def finish(self):
        try:
            status = self.proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.fail("the tool hung on a host that left its output")
        self.reader.join()
        self.assertEqual(status, 0, "\n".join(self.lines[-80:]))
        for line in self.lines:
            self.assertIsInstance(json.loads(line), dict, line)
        self.assertIn(STOPPED, [json.loads(line).get("msg") for line in self.lines])

    def assert_recordings_finished(self, min_seconds):
        for name in ("mic.wav", "system.wav"):
            size, riff, data_bytes = wav_sizes(os.path.join(self.record_dir, name))
            self.assertEqual((riff, data_bytes), (size - 8, size - 44), name)
            self.assertGreaterEqual(data_bytes, min_seconds * 32000, name)

    def test_host_that_stops_reading_cannot_hold_quit(self):
        # Standard output is never read: its pipe fills after about two seconds of PCM
        # and the output buffer after ten more; the recordings go on regardless.
        time.sleep(4)
        self.send(b"QUIT\n")
        self.finish()
        self.assertIn(QUITTING, self.lines)
        self.assert_recordings_finished(3)

    def test_host_that_closes_standard_output_ends_the_tool(self):
        time.sleep(1.5)
        self.proc.stdout.close()
        self.finish()
        self.assertNotIn(QUITTING, self.lines)
        self.assert_recordings_finished(0.5)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
