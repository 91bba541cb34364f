#!/usr/bin/python3
"""The default sink unplugged: system audio goes on from the server's fallback.

Run under test-harness/with-audio-server; the binary's path comes in MIVEX_AUDIO_BIN.
"""

import os
import time
import unittest

from capture_e2e_test import (MIC, OTHER_SINK, RATE, START_LINES, SYSTEM, ServerTestCase,
                              audio_servers)


class FallbackTest(ServerTestCase):
    def test_system_audio_goes_on_from_the_servers_fallback(self):
        sink = "unplugged"
        module = audio_servers.pactl(
            self.env, "load-module", "module-null-sink", f"sink_name={sink}", "rate=48000",
            "channels=2", "norewinds=1").strip()  # else its first data comes in 2 s blocks
        audio_servers.pactl(self.env, "set-default-sink", sink)
        self.feed_mic()
        # Short tones: a busy machine renders each for seconds before it plays. The capture
        # is over within 10 s of the second.
        self.play(SYSTEM, sink, seconds=15)
        fallback = os.environ["MIVEX_SINKS"].split(",")[0]
        self.play(OTHER_SINK, fallback, seconds=15)
        cap = self.capture(MIVEX_RECORD_DIR=self.record_dir())
        cap.send("START")
        _, started = cap.wait_for(lambda ln: ln.get("msg") == "system_started", START_LINES,
                                  "system_started")
        self.assertEqual(started["device"], sink)
        cap.wait_msg("capture_started", START_LINES)
        time.sleep(2)
        audio_servers.pactl(self.env, "unload-module", module)
        time.sleep(3)
        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)

        msgs = [m for _, m in cap.messages()]
        self.assertFalse([m for m in msgs if m.startswith("system_audio_lost: ")], msgs)
        system = self.read_recording(os.path.join(self.record_dir(), "system.wav"))
        self.assert_tones(system[:int(1.8 * RATE)], [SYSTEM], [MIC], "before the unplugging",
                          skip=0.3)
        # PulseAudio moves the unplugged sink's player to the fallback too: the fallback's
        # own tone tells that the capture followed.
        self.assert_tones(system[-2 * RATE:], [OTHER_SINK], [MIC], "after the unplugging",
                          skip=0)


if __name__ == "__main__":
    unittest.main()
