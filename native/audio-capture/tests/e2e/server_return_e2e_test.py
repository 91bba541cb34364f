#!/usr/bin/python3
"""A capture whose audio server goes away: it stays live, and comes back with it.

Run under test-harness/with-audio-server; the binary's path comes in MIVEX_AUDIO_BIN.
"""

import os
import signal
import sys
import time
import unittest

from capture_e2e_test import MIC, RATE, START_LINES, SYSTEM, ServerTestCase, audio_servers
import analysis

# Well past the tool's 2 s longest pause between two attempts, for a loaded machine.
BACK_WITHIN = 10.0


def msgs_starting(cap, prefix):
    return [line for line in cap.lines() if line.get("msg", "").startswith(prefix)]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class ServerReturnTest(ServerTestCase):
    def kill_server(self):
        with open(os.path.join(os.environ["MIVEX_HARNESS_DIR"], "pulse-server.pid")) as f:
            os.kill(int(f.read()), signal.SIGKILL)

    def restart_server(self):
        """Starts the server again; returns once it answers."""
        os.kill(int(os.environ["MIVEX_HARNESS_PID"]), signal.SIGUSR1)
        deadline = time.monotonic() + 30
        while audio_servers.server_info(self.env) is None:
            self.assertLess(time.monotonic(), deadline, "the server never came back")
            time.sleep(0.05)

    def start_capture(self):
        self.feed_mic(seconds=60)
        self.play(seconds=60)
        cap = self.capture()
        cap.send("START")
        cap.wait_msg("capture_started", START_LINES)
        cap.wait_pcm(RATE * 2, 8)
        return cap

    def lose_server(self, cap):
        self.kill_server()
        _, lost = cap.wait_for(lambda ln: ln.get("msg", "").startswith("audio_server_lost: "),
                               10, "audio_server_lost")
        self.assertEqual(lost["type"], "warn")
        self.assertGreater(len(lost["msg"]), len("audio_server_lost: "), "a reason follows")

    def test_capture_goes_on_once_the_server_is_back(self):
        cap = self.start_capture()
        self.lose_server(cap)
        # The existing lines of each source still come, before the server's.
        msgs = [m for _, m in cap.messages()]
        for prefix in ("mic_lost: ", "system_audio_lost: "):
            self.assertTrue(any(m.startswith(prefix) for m in msgs), prefix)
        cap.send("START")
        cap.wait_msg("Already capturing", START_LINES)
        time.sleep(2)

        self.restart_server()
        restarted = time.monotonic()
        pcm_at_restart = len(cap.pcm())
        self.play(seconds=60)  # the player went down with the server
        back_at, back = cap.wait_msg("audio_server_back", BACK_WITHIN)
        self.assertEqual(back["type"], "status")
        self.assertIsInstance(back["gap_ms"], int)
        self.assertGreaterEqual(back["gap_ms"], 2000, "the gap spans the outage")
        after_back = len(cap.pcm())
        cap.wait_pcm(after_back + 2 * RATE * 2, 8)
        flowing_at = next(t for t, total in cap.chunks() if total > pcm_at_restart)
        print(f"PCM again {flowing_at - restarted:.2f} s after the restart answered, "
              f"audio_server_back {back_at - restarted:.2f} s, gap_ms={back['gap_ms']}",
              file=sys.stderr)
        samples = analysis.from_s16le(cap.pcm()[after_back:])
        self.assert_tones(samples, [MIC], [], "PCM of the same capture after the return")

        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        once = [m for _, m in cap.messages() if m.startswith("audio_server_")]
        self.assertEqual([m.split(":")[0] for m in once], ["audio_server_lost", "audio_server_back"],
                         cap.messages())
        self.assertEqual(len(msgs_starting(cap, "mic_started")), 1, "the return names no source")
        stop_lines = [m for _, m in cap.messages()][-3:]
        self.assertEqual(stop_lines, ["system_stopped", "mic_stopped", "capture_stopped"])

        pcm = self.run_capture(cap, 2)
        self.assert_tones(pcm, [MIC, SYSTEM], [], "the next capture")
        self.assertEqual(cap.quit(), 0)

    def test_stop_ends_a_capture_whose_server_never_returns(self):
        cap = self.start_capture()
        self.lose_server(cap)
        cpu_before = cpu_seconds(cap.proc.pid)
        time.sleep(4)  # the pauses grow to their longest
        cpu_used = cpu_seconds(cap.proc.pid) - cpu_before
        self.assertLess(cpu_used, 1.0, "waiting never spins")
        asked = time.monotonic()
        cap.send("STOP")
        stopped_at, _ = cap.wait_msg("capture_stopped", START_LINES)
        print(f"STOP with the server gone took {stopped_at - asked:.3f} s; "
              f"{cpu_used:.2f} s of CPU over 4 s of outage", file=sys.stderr)
        pcm_at_stop = len(cap.pcm())
        self.assertEqual([m for _, m in cap.messages()][-3:],
                         ["system_stopped", "mic_stopped", "capture_stopped"])
        self.assertEqual(len(msgs_starting(cap, "audio_server_lost")), 1)
        self.assertEqual(msgs_starting(cap, "audio_server_back"), [])
        time.sleep(2.5)  # past a whole pause: no attempt comes after the stop
        self.restart_server()
        time.sleep(1)
        self.assertEqual(msgs_starting(cap, "audio_server_back"), [])
        self.assertEqual(len(cap.pcm()), pcm_at_stop, "the stopped capture writes nothing")
        self.assertIsNone(cap.proc.poll(), "the tool stays")
        self.assertEqual(cap.quit(), 0)


if __name__ == "__main__":
    unittest.main()
