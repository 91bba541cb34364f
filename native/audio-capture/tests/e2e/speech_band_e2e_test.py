#!/usr/bin/python3
"""The microphone's audio reaches the PCM stream band-limited to speech.

Run under test-harness/with-audio-server; the binary's path comes in
MIVEX_AUDIO_BIN. A tone above 8 kHz would fold into the speech band if the
conversion to 16 kHz did not filter it: 12 kHz lands on 4 kHz.
"""

import math
import os
import statistics
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from capture_e2e_test import RATE, ServerTestCase, tone_level  # noqa: E402

AMPLITUDE = 0.5


def median_rms(samples, window=RATE // 4):
    """Over quarter-second windows: a gap in the source's feed clicks in every band,
    and that is no alias."""
    levels = [math.sqrt(sum(x * x for x in samples[i:i + window]) / window)
              for i in range(0, len(samples) - window + 1, window)]
    return statistics.median(levels)


class SpeechBandTest(ServerTestCase):

    def capture_tone(self, freq):
        """Two seconds of the microphone alone with the tone fed; the steady part."""
        feeder = self.feed_mic(tone=(freq, AMPLITUDE))
        cap = self.capture(MIVEX_AUDIO_MIC_ONLY="1")
        pcm = self.run_capture(cap, 2)
        self.assertEqual(cap.quit(), 0)
        feeder.terminate()
        feeder.wait()
        return pcm[RATE // 2:]

    def test_tone_above_the_speech_band_is_at_least_60_db_down(self):
        steady = self.capture_tone(12000.0)
        self.assertGreater(len(steady), RATE)
        residue = median_rms(steady)
        level = 20 * math.log10(residue / (AMPLITUDE / math.sqrt(2))) if residue else -math.inf
        print(f"12 kHz tone in the stream: {level:.1f} dB", file=sys.stderr)
        self.assertLess(level, -60.0)
        self.assertLess(tone_level(steady, 4000.0), AMPLITUDE * 1e-3)

    def test_tone_in_the_speech_band_comes_through_at_its_level(self):
        steady = self.capture_tone(1000.0)
        print(f"1 kHz tone in the stream: {tone_level(steady, 1000.0):.4f} of {AMPLITUDE}",
              file=sys.stderr)
        self.assertAlmostEqual(tone_level(steady, 1000.0), AMPLITUDE, delta=0.025)


if __name__ == "__main__":
    unittest.main()
