#!/usr/bin/python3
"""Proves the private server with the stock clients: what feed-mic writes and
play-tone plays comes back out of parec at its pitch and level; the slow microphone
(--slow-mic) withholds its audio while it wakes.

Run under with-audio-server.
"""

import os
import subprocess
import sys
import tempfile
import time
import unittest

HARNESS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HARNESS, "lib"))
import analysis  # noqa: E402
import audio_servers  # noqa: E402
import processes  # noqa: E402
from control_capture import ControlCapture  # noqa: E402

RATE = 16000


def start_parec(device, seconds, channels):
    out = tempfile.TemporaryFile()
    proc = subprocess.Popen(
        ["timeout", str(seconds), "parec", "--device=" + device, "--format=s16le",
         f"--rate={RATE}", f"--channels={channels}", "--raw", "--latency-msec=20"], stdout=out)
    return proc, out, channels


def first_channel(proc, out, channels):
    proc.wait()
    out.seek(0)
    return analysis.from_s16le(out.read())[0::channels]


def loudest_second(samples, freq):
    """The second where the tone is strongest: the Python helpers start at their own
    pace on a loaded machine, so the recording may begin before they write."""
    step = RATE // 4
    starts = range(0, max(1, len(samples) - RATE + 1), step)
    start = max(starts, key=lambda i: analysis.tone_amplitude(samples[i:i + RATE], RATE, freq))
    return samples[start:start + RATE]


class HarnessSelfTest(unittest.TestCase):
    def test_mic_fifo_and_sink_monitor_carry_the_fed_tones(self):
        sink = os.environ["MIVEX_SINKS"].split(",")[0]
        helpers = [subprocess.Popen([os.path.join(HARNESS, "feed-mic"), "--tone", "440:0.5",
                                     "--seconds", "5"]),
                   subprocess.Popen([os.path.join(HARNESS, "play-tone"), "--tone", "1000:0.3",
                                     "--seconds", "5"])]
        # The monitor is read in stereo: servers differ in how they mix down to mono.
        readers = {"mic": start_parec("mic", 3, 1), "system": start_parec(sink + ".monitor", 3, 2)}
        recordings = {name: first_channel(*r) for name, r in readers.items()}
        for helper in helpers:
            helper.wait()
        for name, freq, amp, other in (("mic", 440, 0.5, 1000), ("system", 1000, 0.3, 440)):
            with self.subTest(source=name):
                samples = loudest_second(recordings[name], freq)
                self.assertEqual(len(samples), RATE)
                self.assertAlmostEqual(analysis.tone_amplitude(samples, RATE, freq), amp,
                                       delta=0.03)
                self.assertLess(analysis.tone_amplitude(samples, RATE, other), 0.01)


@unittest.skipUnless(os.environ.get("MIVEX_SLOW_MIC_SOURCE"), "with-audio-server --slow-mic")
class SlowMicTest(unittest.TestCase):
    def source_state(self):
        for line in audio_servers.pactl(os.environ, "list", "short", "sources").splitlines():
            fields = line.split("\t")
            if fields[1] == self.name:
                return fields[-1]
        raise AssertionError(f"no source {self.name}")

    def suspend(self):
        def suspended():
            if self.source_state() == "SUSPENDED":
                return True
            audio_servers.pactl(os.environ, "suspend-source", self.name, "1")
            return False

        processes.wait_until(suspended, 10, f"{self.name} to be suspended", interval=0.1)

    def test_nothing_comes_while_it_wakes_then_its_tone_in_time(self):
        self.name = os.environ["MIVEX_SLOW_MIC_SOURCE"]
        wake = int(os.environ["MIVEX_HARNESS_WAKE_MS"]) / 1000
        for when in ("before its first start", "after a suspension"):
            with self.subTest(when):
                if when == "after a suspension":
                    self.suspend()
                asked = time.monotonic()
                control = ControlCapture(os.environ, self.name)
                try:
                    control.wait_started()
                    time.sleep(2.0)
                finally:
                    control.stop()
                chunks = control.chunks()
                self.assertGreaterEqual(chunks[0][0] - asked, wake)
                # The first audio is the tone itself, past the few ms a resampler starts
                # with: no silence stood in for the wait.
                samples = control.samples()
                onset = next(i for i, x in enumerate(samples) if abs(x) > 0.1)
                self.assertLess(onset / RATE, 0.02)
                # Pitch and level by its crossings and peaks, which a cycle that a busy
                # graph dropped leaves as they are.
                second = loudest_second(samples, 440)
                rising = sum(1 for a, b in zip(second, second[1:]) if a < 0 <= b)
                self.assertAlmostEqual(rising, 440, delta=5)
                self.assertAlmostEqual(max(map(abs, second)), 0.3, delta=0.05)
                self.assertLess(control.shortfall(chunks[0][0] + 0.5, chunks[-1][0]), 0.1)


if __name__ == "__main__":
    unittest.main()
