#!/usr/bin/python3
"""A tool or a server that stands still: what the server dropped is told, and a frozen
server holds a START for one wait only.

Run under test-harness/with-audio-server; the binary's path comes in MIVEX_AUDIO_BIN.
"""

import os
import signal
import sys
import time
import unittest

from capture_e2e_test import RATE, START_LINES, ServerTestCase

FROZEN_SECONDS = 15.0


def dropped_samples(cap, source):
    prefix = f"audio_dropped source={source} samples="
    return sum(int(msg[len(prefix):]) for kind, msg in cap.messages()
               if kind == "warn" and msg.startswith(prefix))


def pulse_server_pid():
    with open(os.path.join(os.environ["MIVEX_HARNESS_DIR"], "pulse-server.pid")) as f:
        return int(f.read())


class FrozenToolTest(ServerTestCase):
    def test_the_whole_gap_of_a_frozen_tool_is_told(self):
        # The sink's monitor runs on its own with nothing playing: no player to wait for.
        self.feed_mic(seconds=60)
        cap = self.capture()
        cap.send("START")
        started_at, _ = cap.wait_msg("capture_started", START_LINES)
        cap.wait_pcm(2 * RATE * 2, 8)
        os.kill(cap.proc.pid, signal.SIGSTOP)
        try:
            time.sleep(FROZEN_SECONDS)
        finally:
            os.kill(cap.proc.pid, signal.SIGCONT)
        time.sleep(4)  # the backlog comes in and the loss is settled
        cap.send("STOP")
        stopped_at, stopped = cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)

        wall = stopped_at - started_at
        pcm = stopped["pcm_bytes"] / 2 / RATE
        lost = dropped_samples(cap, "mic") / RATE
        print(f"wall {wall:.2f} s, PCM {pcm:.2f} s, mic lost {lost:.2f} s", file=sys.stderr)
        # The server keeps its 10 s buffer of the stall, and the sockets a little more.
        self.assertGreater(lost, FROZEN_SECONDS - 12, "the server's drop was not told")
        self.assertLess(abs(pcm + lost - wall), 0.5,
                        f"PCM {pcm:.2f} s and lost {lost:.2f} s against {wall:.2f} s")


class FrozenServerTest(ServerTestCase):
    def freeze_server(self):
        pid = pulse_server_pid()
        os.kill(pid, signal.SIGSTOP)
        self.addCleanup(os.kill, pid, signal.SIGCONT)

    def test_start_on_a_frozen_server_fails_within_one_wait(self):
        cap = self.capture()
        self.freeze_server()
        begin = time.monotonic()
        cap.send("START")
        ended_at, _ = cap.wait_msg("capture_started", START_LINES)
        waited = ended_at - begin
        print(f"START on a frozen server: {waited:.2f} s", file=sys.stderr)
        msgs = [msg for _, msg in cap.messages()]
        self.assertTrue(any(m.startswith("system_audio_start_failed: ") for m in msgs), msgs)
        self.assertTrue(any(m.startswith("Mic start failed: ") for m in msgs), msgs)
        self.assertLess(waited, 4.5, "more than one 3 s wait")

    def test_a_signal_during_start_acts_at_once(self):
        cap = self.capture()
        self.freeze_server()
        cap.send("START")
        time.sleep(1)
        signalled = time.monotonic()
        cap.proc.send_signal(signal.SIGTERM)
        status = cap.proc.wait(START_LINES)
        took = time.monotonic() - signalled
        print(f"SIGTERM during START: {took:.2f} s", file=sys.stderr)
        self.assertEqual(status, -signal.SIGTERM)
        self.assertLess(took, 1.0, "the exit waited for the server")


if __name__ == "__main__":
    unittest.main()
