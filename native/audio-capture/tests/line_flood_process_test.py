#!/usr/bin/env python3
"""Floods of commands and of status lines against the built tool (no-device backend).

Usage: line_flood_process_test.py TOOL
"""
import fcntl
import json
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

TOOL = None
STATE_LINES = ("capture_started", "capture_stopped", "quitting")


def start_tool():
    env = dict(os.environ, MIVEX_AUDIO_BACKEND="none", MIVEX_RECORD_DIR="")
    for name in ("MIVEX_AUDIO_MIC_ONLY", "MIVEX_AUDIO_SYSTEM_ONLY"):
        env.pop(name, None)
    return subprocess.Popen([TOOL], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, env=env)


def peak_resident_kb(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    raise AssertionError("no VmHWM for the tool")


class Sender(threading.Thread):
    """Writes the pieces to the tool's standard input, then closes it."""

    def __init__(self, tool, pieces, after=None):
        super().__init__(daemon=True)
        self.tool, self.pieces, self.after = tool, pieces, after

    def run(self):
        try:
            for piece in self.pieces:
                self.tool.stdin.write(piece)
            if self.after:
                self.after()
            self.tool.stdin.close()
        except BrokenPipeError:
            pass


def unread_bytes(pipe):
    return struct.unpack("i", fcntl.ioctl(pipe.fileno(), termios.FIONREAD, b"\0" * 4))[0]


def parse_all(test, lines):
    parsed = []
    for number, line in enumerate(lines):
        try:
            parsed.append(json.loads(line))
        except ValueError:
            test.fail(f"line {number} is not JSON: {line[:200]!r}…")
    return parsed


def messages(parsed):
    return [line.get("msg", "") for line in parsed]


def dropped_count(parsed, name):
    prefix = name + " lines="
    return sum(int(m[len(prefix):]) for m in messages(parsed) if m.startswith(prefix))


class LineFlood(unittest.TestCase):
    def test_long_unknown_commands_among_start_and_stop_give_only_whole_json_lines(self):
        rng = random.Random(7)
        pieces = []
        for i in range(10000):
            pieces.append(b"X" * rng.randint(10 << 10, 100 << 10) + b"\n")
            if i % 10 == 0:
                pieces.append(b"START\n" if i % 20 == 0 else b"STOP\n")
        pieces.append(b"QUIT\n")
        tool = start_tool()
        sender = Sender(tool, pieces)
        sender.start()
        with tool.stderr:
            err = tool.stderr.read()
        tool.wait(timeout=60)
        sender.join()
        self.assertEqual(tool.returncode, 0)
        lines = err.decode("utf-8").split("\n")
        self.assertEqual(lines.pop(), "", "the last line ends with a line feed")
        parsed = parse_all(self, lines)
        self.assertEqual(messages(parsed)[0], "ready")
        self.assertEqual(messages(parsed)[-1], "quitting")
        self.assertTrue(all(len(line.encode()) < 4096 for line in lines))
        unknown = [m for m in messages(parsed) if m.startswith("Unknown command: ")]
        self.assertTrue(all(m.endswith("\u2026") for m in unknown))

    def test_200_mb_of_commands_stay_in_bounded_memory(self):
        group = b"START\nSTOP\n" * 8 + b"x" * 4000 + b"\n"
        count = (200 << 20) // len(group)
        tool = start_tool()
        peak = []
        sender = Sender(tool, (group for _ in range(count)),
                        after=lambda: (peak.append(peak_resident_kb(tool.pid)),
                                       tool.stdin.write(b"QUIT\n")))
        sender.start()
        with tool.stderr:
            err = tool.stderr.read()
        tool.wait(timeout=60)
        sender.join()
        self.assertEqual(tool.returncode, 0)
        self.assertTrue(peak, "the sender measured no peak")
        # A sanitizer's shadow memory is no measure of the tool's own.
        if not os.environ.get("MIVEX_SANITIZED"):
            self.assertLess(peak[0], 64 << 10, "peak resident kB")
        parsed = parse_all(self, err.decode("utf-8").splitlines())
        msgs = messages(parsed)
        self.assertEqual(msgs[-1], "quitting")
        self.assertGreater(msgs.count("capture_started"), 0)

    def test_commands_beyond_the_queue_are_dropped_and_counted(self):
        # A server that takes the connection and never answers holds the worker in a
        # START for seconds, whatever the machine's speed, while the flood comes in.
        home = tempfile.mkdtemp(prefix="mivex-flood-")
        self.addCleanup(shutil.rmtree, home, True)
        path = os.path.join(home, "native")
        frozen = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        frozen.bind(path)
        frozen.listen(64)
        env = dict(os.environ, PULSE_SERVER="unix:" + path, MIVEX_RECORD_DIR="",
                   XDG_RUNTIME_DIR=home, HOME=home)
        for name in ("MIVEX_AUDIO_BACKEND", "MIVEX_AUDIO_MIC_ONLY", "MIVEX_AUDIO_SYSTEM_ONLY"):
            env.pop(name, None)
        tool = subprocess.Popen([TOOL], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, env=env)
        self.addCleanup(tool.kill)
        sent = 2000
        tool.stdin.write(b"START\n" * sent)
        tool.stdin.flush()
        # Until the reader has taken every line from the pipe.
        deadline = time.monotonic() + 30
        while unread_bytes(tool.stdin) > 0:
            self.assertLess(time.monotonic(), deadline, "the tool read no commands for 30 s")
            time.sleep(0.05)
        frozen.close()  # the STARTs still queued now fail at once
        tool.stdin.write(b"QUIT\n")
        tool.stdin.close()
        err = tool.stderr.read()
        tool.wait(timeout=60)
        parsed = parse_all(self, err.decode("utf-8").splitlines())
        self.assertEqual(messages(parsed)[-1], "quitting")
        dropped = dropped_count(parsed, "commands_dropped")
        # One START runs, at most the queue's 256 wait behind it, the rest are counted.
        self.assertGreaterEqual(dropped, sent - 257)
        self.assertLess(dropped, sent)

    def test_slow_host_gets_every_state_line_and_the_count_of_dropped_ones(self):
        flood = 100000
        line = b"n" * 200 + b"\n"
        tool = start_tool()
        sender = Sender(tool, [line * flood, b"START\nSTOP\nQUIT\n"])
        sender.start()
        got = []
        started = time.monotonic()
        deadline = started + 120
        reader = tool.stderr
        while time.monotonic() < deadline:
            # At most 1000 lines a second, as a host that parses each one.
            allowed = int((time.monotonic() - started) * 1000) + 1 - len(got)
            if allowed <= 0:
                time.sleep(0.001)
                continue
            text = reader.readline()
            if not text:
                break
            got.append(text)
        tool.stderr.close()
        tool.wait(timeout=30)
        sender.join()
        self.assertEqual(tool.returncode, 0)
        lines = [text.decode("utf-8").rstrip("\n") for text in got]
        parsed = parse_all(self, lines)
        msgs = messages(parsed)
        for state in STATE_LINES:
            self.assertEqual(msgs.count(state), 1, state)
        self.assertEqual(msgs[-1], "quitting")
        unknown = sum(m.startswith("Unknown command: ") for m in msgs)
        self.assertLess(unknown, flood, "a flood this long is expected to be cut")
        # Each unknown line arrived or was counted; START's debug line may be counted too.
        self.assertIn(unknown + dropped_count(parsed, "status_dropped") - flood, (0, 1))
        self.assertLess(msgs.index("capture_started"), msgs.index("capture_stopped"))


if __name__ == "__main__":
    TOOL = sys.argv.pop(1)
    unittest.main()
