#!/usr/bin/python3
"""START's own settings and DEVICES against a real audio server.

Run under test-harness/with-audio-server; the binary's path comes in MIVEX_AUDIO_BIN.
A second microphone, "micb", is a source remapped from a null sink's monitor, so that
it is no monitor itself; it hears 1500 Hz, the harness's "mic" 440 Hz, the default
sink plays 1000 Hz.
"""

import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# First: it puts the harness's library on the path.
from capture_e2e_test import (MIC, OTHER_SINK, RATE, SILENT, START_LINES, SYSTEM,  # noqa: E402
                              ServerTestCase, analysis, audio_servers, status_lines, tone_level)

SECOND_MIC = "micb"
SECOND_MIC_SINK = "micb_in"


class StartSettingsTest(ServerTestCase):

    def setUp(self):
        super().setUp()
        for args in (["module-null-sink", f"sink_name={SECOND_MIC_SINK}", "format=float32le",
                      "rate=48000", "channels=1"],
                     ["module-remap-source", f"source_name={SECOND_MIC}",
                      f"master={SECOND_MIC_SINK}.monitor"]):
            audio_servers.pactl(self.env, "load-module", *args)
        self.feed_mic()
        self.play()
        self.play(tone=OTHER_SINK, device=SECOND_MIC_SINK)

    def wait_line(self, cap, after, msg):
        """Waits for msg among the lines that came after the first after lines."""
        deadline = time.monotonic() + START_LINES
        while not any(line.get("msg") == msg for line in cap.lines()[after:]):
            self.assertLess(time.monotonic(), deadline, f"no {msg}: {cap.lines()[after:]}")
            time.sleep(0.05)

    def run_start(self, cap, command, seconds=2):
        """command, about seconds of PCM, STOP; the PCM and the lines of this capture."""
        pcm_before, lines_before = len(cap.pcm()), len(cap.lines())
        cap.send(command)
        self.wait_line(cap, lines_before, "capture_started")
        cap.wait_pcm(pcm_before + int(2 * RATE * seconds), seconds + 5)
        cap.send("STOP")
        self.wait_line(cap, lines_before, "capture_stopped")
        return analysis.from_s16le(cap.pcm()[pcm_before:]), cap.lines()[lines_before:]

    def started_device(self, lines):
        started = [line for line in lines if line.get("msg") == "mic_started"]
        self.assertEqual(len(started), 1, lines)
        return started[0].get("device")

    def test_each_start_captures_the_microphone_it_names(self):
        cap = self.capture()
        pcm, lines = self.run_start(cap, f"START mode=mic_only mic={audio_servers.MIC_SOURCE}")
        self.assertEqual(self.started_device(lines), audio_servers.MIC_SOURCE)
        self.assert_tones(pcm, [MIC], [OTHER_SINK, SYSTEM], "the first microphone")

        pcm, lines = self.run_start(cap, f'start MODE=Mic_Only Mic="{SECOND_MIC}"')
        self.assertEqual(self.started_device(lines), SECOND_MIC)
        # Its level is the server's mix-down of the player into a mono sink: only presence counts.
        steady = pcm[RATE // 2:]
        self.assertGreater(tone_level(steady, OTHER_SINK[0]), 0.1, "the second microphone")
        for absent, _ in (MIC, SYSTEM):
            self.assertLess(tone_level(steady, absent), SILENT, f"{absent} Hz in the second mic")

        # A plain START is the environment's again: the default microphone and the sink.
        pcm, lines = self.run_start(cap, "START")
        self.assertEqual(self.started_device(lines), audio_servers.MIC_SOURCE)
        self.assert_tones(pcm, [MIC, SYSTEM], [OTHER_SINK], "a plain START")
        self.assertEqual(cap.quit(), 0)

    def test_bad_settings_give_one_line_each_and_the_next_plain_start_works(self):
        cap = self.capture()
        for command in ("START foo=1", "START mode=weird"):
            cap.send(command)
        cap.send("DEVICES")
        cap.wait_msg("devices_end", START_LINES)
        self.assertEqual(cap.pcm(), b"", "nothing started")
        self.assertEqual(status_lines(cap)[1:3], [("error", "START: unknown setting foo"),
                                                   ("error", "START: unknown value mode=weird")])
        between = cap.lines()
        begin = between.index({"type": "status", "msg": "devices_begin"})
        end = between.index({"type": "status", "msg": "devices_end"})
        self.assertTrue(all(d.get("type") == "device" for d in between[begin + 1:end]), between)
        listed = {(d["kind"], d["name"]) for d in between[begin + 1:end]}
        self.assertLessEqual({("source", SECOND_MIC), ("source", audio_servers.MIC_SOURCE),
                              ("sink", SECOND_MIC_SINK)}, listed)

        _, lines = self.run_start(cap, "START mic=nosuch mode=mic_only", seconds=0)
        # One clear line, and no format line for a device that was never opened.
        said = [(line["type"], line["msg"]) for line in lines
                if line["type"] not in ("debug", "levels")]
        self.assertEqual(said, [("status", "mic_only_mode"),
                                ("error", "Mic start failed: source nosuch: No such entity"),
                                ("status", "capture_started"), ("status", "capture_stopped")])

        pcm, lines = self.run_start(cap, "START echo_cancel=maybe")
        said = [(line["type"], line.get("msg")) for line in lines]
        self.assertIn(("warn", "setting_ignored echo_cancel=maybe: not 1/0, true/false, yes/no "
                       "or on/off; off applies"), said)
        self.assert_tones(pcm, [MIC, SYSTEM], [OTHER_SINK], "START after bad settings")
        self.assertEqual(cap.quit(), 0)


if __name__ == "__main__":
    unittest.main()
