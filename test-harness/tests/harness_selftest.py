#!/usr/bin/python3
"""Proves the private server with the stock clients: what feed-mic writes and
play-tone plays comes back out of parec at its pitch and level.

Run under with-audio-server.
"""

import os
import subprocess
import sys
import tempfile
import unittest

HARNESS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(HARNESS, "lib"))
import analysis  # noqa: E402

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

if __name__ == "__main__":
    unittest.main()
