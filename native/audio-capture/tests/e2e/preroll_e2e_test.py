#!/usr/bin/python3
"""Warm sources and pre-roll: the built tool against a real server
(test-harness/with-audio-server), the binary's path in MIVEX_AUDIO_BIN.

A tone begins on the warm microphone while no capture runs; the capture that starts
300 ms later must begin with it, and go on live with its phase unbroken.
"""

import array
import math
import os
import re
import time
import unittest

from capture_e2e_test import RATE, START_LINES, ServerTestCase
import analysis
import audio_servers
import processes
import wav_files
from control_capture import ControlCapture

PREROLL_MS = 500
TONE = (440.0, 0.5)
BEFORE_START = 0.32  # seconds of tone the server has delivered when START is sent
SILENCE_FIRST = 1.0  # seconds of fed silence before the tone: the ring fills with it
TONE_SECONDS = 5
WINDOW = RATE // 100  # 10 ms
ONE_SAMPLE = 2 * math.pi * TONE[0] / RATE  # the tone's phase over one sample


def phase_at(samples, start, n, freq):
    """Phase of the sine at freq fitted to samples[start:start+n], as of sample 0."""
    w = 2 * math.pi * freq / RATE
    ss = sc = cc = xs = xc = 0.0
    for k in range(start, start + n):
        s, c = math.sin(w * k), math.cos(w * k)
        ss, sc, cc = ss + s * s, sc + s * c, cc + c * c
        xs, xc = xs + samples[k] * s, xc + samples[k] * c
    det = ss * cc - sc * sc
    a = (xs * cc - xc * sc) / det  # amplitude * cos(phase)
    b = (xc * ss - xs * sc) / det  # amplitude * sin(phase)
    return math.atan2(b, a)


def phase_gap(a, b):
    return abs((a - b + math.pi) % (2 * math.pi) - math.pi)


def our_record_streams(env, pid):
    """The server's record streams that belong to the process pid."""
    listing = audio_servers.pactl(env, "list", "source-outputs")
    blocks = re.split(r"\n(?=Source Output #)", listing)
    return [b for b in blocks if re.search(rf'application\.process\.id = "{pid}"', b)]


class PrerollTest(ServerTestCase):
    def tone_after_silence(self):
        """A WAV at the microphone's rate: SILENCE_FIRST s of silence, then the tone. One
        feeder for both, so the tone's onset comes with no pause in the feed."""
        rate = int(self.env.get("MIVEX_MIC_RATE", 48000))
        w = 2 * math.pi * TONE[0] / rate
        silence = int(SILENCE_FIRST * rate)
        pcm = array.array("h", [0] * silence)
        pcm.extend(int(TONE[1] * 32767 * math.sin(w * k)) for k in range(TONE_SECONDS * rate))
        path = os.path.join(self.tmp, "tone.wav")
        wav_files.write_mono16(path, rate, pcm.tobytes())
        return path

    def start_tone_and_capture(self, cap, control):
        """Feeds silence, then the tone, and sends START once the server has delivered
        BEFORE_START of the tone (the control capture shows when)."""
        self.helper("feed-mic", "--wav", self.tone_after_silence(), "--seconds",
                    str(SILENCE_FIRST + TONE_SECONDS), "--quiet")

        def tone_long_enough():
            samples = control.samples()
            onset = next((i for i, x in enumerate(samples) if abs(x) > 0.05), None)
            return onset is not None and len(samples) - onset >= BEFORE_START * RATE
        processes.wait_until(tone_long_enough, 15, "the tone in the control capture",
                             interval=0.005)
        before = len(cap.pcm())
        cap.send("START")
        _, started = cap.wait_msg("capture_started", START_LINES)
        cap.wait_pcm(before + 2 * RATE, START_LINES)  # a second: pre-roll and live
        cap.send("STOP")
        _, stopped = cap.wait_msg("capture_stopped", START_LINES)
        offset = started["pcm_offset"]
        return started, analysis.from_s16le(cap.pcm()[offset:offset + stopped["pcm_bytes"]])

    def assert_begins_with_tone_then_live(self, started, samples, control):
        preroll = started["preroll_ms"]
        self.assertGreaterEqual(preroll, PREROLL_MS - 20, started)
        self.assertLessEqual(preroll, PREROLL_MS, started)
        join = preroll * RATE // 1000
        onset = next(i for i, x in enumerate(samples) if abs(x) > 0.05)
        self.assertGreaterEqual((join - onset) * 1000 // RATE, 280,
                                f"tone before the join: onset {onset}, join {join}")
        # No hole: the tone is whole in every 10 ms from its onset to well past the join,
        # but where the source itself had one (a feeder starved on a busy machine: PipeWire's
        # pipe source then plays silence), which the control shows as far from its onset.
        server = control.samples()
        server_onset = next(i for i, x in enumerate(server) if abs(x) > 0.05)

        def whole(audio, at):
            level = analysis.tone_amplitude(audio[at:at + WINDOW], RATE, TONE[0])
            return level > 0.8 * TONE[1]
        for at in range(onset + WINDOW, join + 20 * WINDOW, WINDOW):
            there = server_onset + at - onset
            self.assertTrue(whole(samples, at) or not all(
                whole(server, there + d) for d in (-WINDOW, 0, WINDOW)),
                f"tone at sample {at} (join {join}), whole in the control")
        # Nothing missing or twice at the join: one phase on both sides of it.
        before = phase_at(samples, join - 4 * WINDOW, 4 * WINDOW, TONE[0])
        after = phase_at(samples, join, 4 * WINDOW, TONE[0])
        # Half a sample: a single sample lost or doubled moves it by a whole one.
        self.assertLess(phase_gap(before, after), ONE_SAMPLE / 2,
                        f"phase {before:.3f} before the join, {after:.3f} after it")

    def run_tone_before_start(self, mode):
        rec = os.path.join(self.tmp, "rec")
        cap = self.capture(MIVEX_AUDIO_PREROLL_MS=str(PREROLL_MS), MIVEX_AUDIO_WARM="1",
                           MIVEX_AUDIO_MIC_ONLY="1" if mode == "mic_only" else "",
                           MIVEX_RECORD_DIR=rec)
        cap.wait_msg("mic_open", START_LINES)
        control = ControlCapture(self.env, audio_servers.MIC_SOURCE)
        self.addCleanup(control.stop)
        started, samples = self.start_tone_and_capture(cap, control)
        self.assertEqual(cap.quit(), 0)
        self.assertEqual(started["mode"], mode)
        self.assert_begins_with_tone_then_live(started, samples, control)
        # The recording begins as the PCM does.
        _, mic = wav_files.read_mono(os.path.join(rec, "mic.wav"))
        self.assertGreaterEqual(len(mic), len(samples) - WINDOW)
        if mode == "mic_only":
            diff = max(abs(a - b) for a, b in zip(mic, samples))
            self.assertLessEqual(diff, 1.5 / 32767, "mic.wav differs from the PCM")

    def test_mic_only_capture_begins_with_the_tone_from_before_start(self):
        self.run_tone_before_start("mic_only")

    def test_default_mode_capture_begins_with_the_tone_from_before_start(self):
        self.run_tone_before_start("default")

    def test_warm_microphone_is_told_and_closes_after_the_idle_time(self):
        self.feed_mic(seconds=60)
        cap = self.capture(MIVEX_AUDIO_PREROLL_MS="300", MIVEX_AUDIO_WARM_SECONDS="1",
                           MIVEX_AUDIO_MIC_ONLY="1")
        pid = cap.proc.pid

        def capture_once():
            cap.send("START")
            cap.send("STOP")
            return cap.wait_for(lambda line: line.get("msg") == "mic_open"
                                and len([m for _, m in cap.messages()
                                         if m == "capture_stopped"]) == captures, START_LINES,
                                "mic_open after capture_stopped")

        captures = 1
        capture_once()
        self.assertEqual(len(our_record_streams(self.env, pid)), 1)
        cap.wait_for(lambda line: line.get("msg") == "mic_closed", START_LINES, "mic_closed")
        processes.wait_until(lambda: not our_record_streams(self.env, pid), 5,
                             "the server to drop the tool's record stream")
        captures = 2
        capture_once()
        self.assertEqual(cap.quit(), 0)
        lines = [line for line in cap.lines() if line.get("type") != "debug"]
        told = [(line["msg"], line.get("reason"), line.get("preroll_ms")) for line in lines
                if line["msg"] in ("capture_started", "capture_stopped", "mic_open",
                                   "mic_closed", "quitting")]
        self.assertEqual(told, [("capture_started", None, 0), ("capture_stopped", None, None),
                                ("mic_open", None, None), ("mic_closed", "warm_timeout", None),
                                ("capture_started", None, 0), ("capture_stopped", None, None),
                                ("mic_open", None, None), ("mic_closed", "quit", None),
                                ("quitting", None, None)])


    def test_the_capture_after_a_stop_begins_with_what_the_warm_microphone_kept(self):
        """The first START opens the microphone; after its STOP the microphone stays warm
        and reads on from the end of that capture, so the next one has its pre-roll."""
        self.feed_mic(seconds=60, tone=TONE)
        cap = self.capture(MIVEX_AUDIO_PREROLL_MS=str(PREROLL_MS), MIVEX_AUDIO_MIC_ONLY="1")

        def capture(count):
            cap.send("START")
            cap.wait_for(lambda line: line.get("msg") == "capture_started" and len(
                [m for _, m in cap.messages() if m == "capture_started"]) == count,
                START_LINES, "capture_started")
            started = [line for line in cap.lines() if line.get("msg") == "capture_started"]
            time.sleep(0.5)
            cap.send("STOP")
            cap.wait_for(lambda line: line.get("msg") == "mic_open" and len(
                [m for _, m in cap.messages() if m == "mic_open"]) == count,
                START_LINES, "mic_open after capture_stopped")
            return started[count - 1]

        capture(1)
        time.sleep(2 * PREROLL_MS / 1000)
        second = capture(2)
        self.assertEqual(cap.quit(), 0)
        # The warm microphone's first audio is what it kept: told at once, sooner than
        # that of the first START, which opened the microphone.
        cold, warm = [line["latency_ms"] for line in cap.lines()
                      if line.get("msg") == "first_audio"]
        self.assertLess(warm, cold)
        self.assertGreaterEqual(second["preroll_ms"], PREROLL_MS - 40)
        samples = analysis.from_s16le(cap.pcm()[second["pcm_offset"]:])
        for at in range(0, second["preroll_ms"] * RATE // 1000 - WINDOW, WINDOW):
            level = analysis.tone_amplitude(samples[at:at + WINDOW], RATE, TONE[0])
            self.assertGreater(level, 0.8 * TONE[1], f"tone at sample {at} of the pre-roll")


if __name__ == "__main__":
    unittest.main()
