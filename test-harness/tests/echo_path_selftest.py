#!/usr/bin/python3
"""Proves the virtual room's echo paths: a click train played on the speakers comes
back in the room's microphone at a delay that holds still (to 1 ms) while the path's
client stalls, drifts at the skew's rate on a skewed path, and dies away at the
room's rate through the reverberant one.

Run under with-audio-server --room.
"""

import os
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

import numpy as np

HARNESS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HARNESS, "lib"))
sys.path.insert(0, os.path.join(HARNESS, "..", "native", "audio-capture", "tests", "e2e"))
import audio_servers  # noqa: E402
import echo_room  # noqa: E402
import room_clicks  # noqa: E402

RATE = room_clicks.RATE
CLICK_EVERY_S = 0.25
TRAIN_S = 12.0
STALL_S = 0.08  # of the path's client, half-way through the train
HOLD_MS = 1.0
# Two recordings of two null sinks line up only to a few ms from one pair to the next,
# and to some 30 ms on a loaded machine: the delay asked for is met that nearly, and
# then held exactly.
DELAY_SPREAD = 0.5  # of the delay, either way


def stall(proc):
    os.kill(proc.pid, signal.SIGSTOP)
    time.sleep(STALL_S)
    os.kill(proc.pid, signal.SIGCONT)


class EchoPathTest(unittest.TestCase):
    def setUp(self):
        self.env = dict(os.environ)
        self.sink = self.env["MIVEX_SINKS"].split(",")[0]
        self.tmp = tempfile.mkdtemp(prefix="mivex-echo-path-")
        self.addCleanup(shutil.rmtree, self.tmp, ignore_errors=True)
        self.response = echo_room.write_room_response(os.path.join(self.tmp, "room.f32"))
        self.single_tap = os.path.join(self.tmp, "tap.f32")
        np.ones(1, "<f4").tofile(self.single_tap)

    def through_path(self, train, stalled=False, **path):
        """The speakers' monitor and the room's microphone while train plays with the
        echo path in place; stalled: its client stops for STALL_S half-way."""
        handle = audio_servers.add_echo_path(self.env, self.sink, **path)
        try:
            def during():
                if stalled:
                    threading.Timer(len(train) / RATE / 2, stall, (handle,)).start()
            return room_clicks.play_and_record(self.env, self.sink, audio_servers.ROOM_MIC,
                                               train, during)
        finally:
            audio_servers.remove_echo_path(self.env, handle)

    def test_each_path_holds_its_delay_and_drifts_only_by_its_skew(self):
        stalled = {"stalled": True}
        for name, path, skew_ppm in (
                ("delay and gain", {"delay_ms": 120, "level_db": -6}, 0),
                ("single tap, stalled", dict(stalled, delay_ms=120, level_db=-6,
                                             response=self.single_tap), 0),
                ("reverberant", {"delay_ms": 60, "level_db": -10, "response": self.response},
                 0),
                ("+100 ppm, stalled", dict(stalled, delay_ms=120, level_db=-6, skew_ppm=100),
                 100),
                ("-100 ppm, stalled", dict(stalled, delay_ms=120, level_db=-6, skew_ppm=-100),
                 -100)):
            with self.subTest(name):
                train = room_clicks.click_train(TRAIN_S, CLICK_EVERY_S)
                mon, room = self.through_path(train, **path)
                sent = room_clicks.clicks(mon, CLICK_EVERY_S)
                heard = room_clicks.clicks(room, CLICK_EVERY_S)
                self.assertEqual(len(sent), np.count_nonzero(train))
                self.assertEqual(len(heard), len(sent), "a click lost or one too many")
                at_s = sent / RATE
                delay_ms = (heard - sent) * 1000.0 / RATE
                # A faster speaker clock plays the train in less of the microphone's time.
                slope_ppm = np.polyfit(at_s, delay_ms, 1)[0] * 1000.0
                self.assertAlmostEqual(slope_ppm, -skew_ppm, delta=15,
                                       msg=f"drift {slope_ppm:.0f} ppm")
                still = delay_ms + skew_ppm * 1e-3 * (at_s - at_s[0])
                spread = still - np.median(still)
                self.assertLess(np.max(np.abs(spread)), HOLD_MS,
                                f"the echo moved: {np.round(delay_ms, 2).tolist()}")
                self.assertAlmostEqual(np.median(still), path["delay_ms"],
                                       delta=DELAY_SPREAD * path["delay_ms"])

    def test_reverberant_path_dies_away_at_the_rooms_rate(self):
        mon, room = self.through_path(room_clicks.click_train(1.5, 10.0, first_s=0.25),
                                      delay_ms=60, level_db=-10, response=self.response)
        self.assertEqual(len(room_clicks.clicks(mon, 1.0, rel=0.6)), 1)
        direct = room_clicks.clicks(room, 1.0, rel=0.6)
        self.assertEqual(len(direct), 1)
        tail = room[direct[0]:direct[0] + RATE] ** 2
        # Schroeder's backward integral, its slope from -5 to -25 dB as 60 dB.
        decay = 10 * np.log10(np.cumsum(tail[::-1])[::-1] / np.sum(tail) + 1e-12)
        fit = (decay <= -5) & (decay >= -25)
        slope_db_per_s = np.polyfit(np.flatnonzero(fit) / RATE, decay[fit], 1)[0]
        self.assertAlmostEqual(-60 / slope_db_per_s, echo_room.ROOM_RT60_S, delta=0.1)


if __name__ == "__main__":
    unittest.main()
