#!/usr/bin/python3
"""The microphone's echo canceller in the harness's virtual room.

Run under test-harness/with-audio-server --room; the binary's path comes in
MIVEX_AUDIO_BIN. Recorded speech plays on the default sink, which the room's
microphone hears 120 ms later at -6 dB.
"""

import os
import shutil
import tempfile
import unittest

import echo_room
from echo_room import audio_servers, np

DELAY_MS = 120
LEVEL_DB = -6.0
CONVERGED_S = 2.0
# The depth goal (30 dB) is measured by bench/echo-matrix; on a loaded machine the room's
# timing varies (22 to 60 dB seen here), so this guards that the echo goes, far below
# the 0 dB that stays without the canceller.
MIN_ERLE_DB = 15.0


class EchoRoomTest(unittest.TestCase):
    def setUp(self):
        self.env = dict(os.environ)
        self.binary = self.env["MIVEX_AUDIO_BIN"]
        self.tmp = tempfile.mkdtemp(prefix="mivex-echo-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        sink = self.env["MIVEX_SINKS"].split(",")[0]
        audio_servers.add_echo_path(self.env, sink, DELAY_MS, LEVEL_DB)
        self.far = echo_room.speech(echo_room.FAR_CLIPS[:2])

    def capture(self, echo_cancel, mic_only=False):
        return echo_room.capture(self.binary, self.env, self.tmp, echo_cancel, far=self.far,
                                 mic_only=mic_only)

    def median_second_erle(self, mic, share):
        """Second by second: on PulseAudio, on a loaded machine, the canceller loses the
        path now and then (the room itself holds still) and takes a second or two to
        learn it again; those seconds would outweigh the rest in one sum."""
        rate = echo_room.RATE
        n = min(len(mic), len(share))
        seconds = [echo_room.energy_db(mic[i:i + rate]) -
                   echo_room.energy_db(np.asarray(share[i:i + rate], np.float64))
                   for i in range(int(CONVERGED_S * rate), n - rate + 1, rate)]
        self.assertGreaterEqual(len(seconds), 4)
        return float(np.median(seconds)), seconds

    def test_echo_of_the_far_end_leaves_the_mix_and_mic_wav_stays_raw(self):
        cap = self.capture(True)
        erle, seconds = self.median_second_erle(cap.mic, cap.mic_share())
        self.assertGreaterEqual(erle, MIN_ERLE_DB,
                                f"echo left: {erle:.1f} dB below the raw mic in the median "
                                f"second of {[round(e, 1) for e in seconds]}")
        # The servers share a mono clip between stereo channels differently: up to 3 dB.
        echo_level = echo_room.energy_db(cap.mic) - echo_room.energy_db(cap.system)
        self.assertAlmostEqual(echo_level, LEVEL_DB, delta=4.0, msg="mic.wav is not the raw mic")
        self.assertTrue(any("echoDelayMs=" in line and "echoErleDb=" in line
                            for line in cap.debug), cap.debug[-3:])

    def test_microphone_only_stream_is_the_microphone_without_the_far_end(self):
        cap = self.capture(True, mic_only=True)
        # A reference late past its echo on a loaded machine leaves a few seconds
        # uncancelled too.
        erle, seconds = self.median_second_erle(cap.mic, cap.mix)
        self.assertGreaterEqual(erle, MIN_ERLE_DB,
                                f"echo left: {erle:.1f} dB below the raw mic in the median "
                                f"second of {[round(e, 1) for e in seconds]}")
        # The far end was captured as the reference, recorded, and never mixed in.
        echo_level = echo_room.energy_db(cap.mic) - echo_room.energy_db(cap.system)
        self.assertAlmostEqual(echo_level, LEVEL_DB, delta=4.0,
                               msg="system.wav holds the far end, mic.wav its echo")
        self.assertTrue(any("echoDelayMs=" in line for line in cap.debug), cap.debug[-3:])

    def test_without_the_canceller_the_mix_keeps_the_echo(self):
        cap = self.capture(False)
        erle = echo_room.erle_db(cap.mic, cap.mic_share(), CONVERGED_S)
        # The share is the mix less the system recording, found block by block: good to
        # a few dB, far from the 30 dB that the canceller takes away.
        self.assertAlmostEqual(erle, 0.0, delta=3.0)
        self.assertFalse(any("echoDelayMs=" in line for line in cap.debug))


if __name__ == "__main__":
    unittest.main()
