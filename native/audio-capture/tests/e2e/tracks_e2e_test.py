#!/usr/bin/python3
"""MIVEX_AUDIO_OUTPUT=tracks: the microphone and the system audio on two channels of one
stream, against a real server (test-harness/with-audio-server); the binary's path in
MIVEX_AUDIO_BIN.

The microphone carries 300 Hz, the sink 1 kHz, each with a click every half second, so
each track can be followed on its own and the two set side by side in time.
"""

import math
import os
import statistics
import subprocess
import sys
import time
import unittest
import wave

import numpy as np

from capture_e2e_test import RATE, SILENT, START_LINES, ServerTestCase, status_lines
from timeline_e2e_test import (MIC, STALL_DETECTION_MS, SYSTEM, WINDOW, MicrophoneNode, holes,
                               tone_gaps, window_levels)

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "..", "test-harness", "lib"))
import analysis  # noqa: E402
import audio_servers  # noqa: E402

CLICK_EVERY = 0.5
# Windows short enough that most hold no click, which is heard at every frequency.
TONE_WINDOW = RATE // 20
MIN_SEPARATION_DB = 60.0
MAX_MISALIGNMENT_S = 0.020


def tracks(cap):
    """The stream's two channels: microphone, system audio."""
    frames = analysis.from_s16le(cap.pcm())
    return frames[0::2], frames[1::2]


def tone(samples, freq):
    levels = [analysis.tone_amplitude(samples[i:i + TONE_WINDOW], RATE, freq)
              for i in range(0, len(samples) - TONE_WINDOW + 1, TONE_WINDOW)]
    return statistics.median(levels)


def rms(samples):
    return math.sqrt(sum(x * x for x in samples) / len(samples))


def arrival(chunks, bytes_per_frame):
    """The time at which a stream's frame 0 arrived when nothing held it up: the least
    of each chunk's arrival less the frames before its end. A late read only adds."""
    return min(t - offset / bytes_per_frame / RATE for t, offset in chunks)


def lateness(stream_clicks, stream_start, control_clicks, control_start):
    """Seconds from each click's arrival in the control to its place in the stream
    (the nearest click within half a period)."""
    out = []
    for index in stream_clicks:
        at = stream_start + index / RATE
        near = min(control_clicks, key=lambda c: abs(control_start + c / RATE - at))
        late = at - (control_start + near / RATE)
        if abs(late) < CLICK_EVERY / 2:
            out.append(late)
    return out


class TracksTest(ServerTestCase):

    def tracks_capture(self, **env):
        cap = self.capture(MIVEX_AUDIO_OUTPUT="tracks", **env)
        cap.send("START")
        _, line = cap.wait_msg("capture_started", START_LINES)
        self.assertEqual(line.get("channels"), 2, line)
        return cap

    def stop(self, cap):
        cap.send("STOP")
        _, line = cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)
        self.assertEqual(line["pcm_bytes"], len(cap.pcm()))
        self.assertEqual(len(cap.pcm()) % 4, 0, "whole frames")

    def test_each_source_has_its_own_track_and_both_keep_the_servers_timing(self):
        self.helper("feed-mic", "--tone", f"{MIC[0]}:{MIC[1]}", "--click-every", str(CLICK_EVERY),
                    "--seconds", "60")
        self.play(clicks=True)
        mic_control = self.control(audio_servers.MIC_SOURCE)
        system_control = self.control(self.default_monitor())
        cap = self.tracks_capture()
        time.sleep(6)
        self.stop(cap)
        mic_control.stop()
        system_control.stop()

        mic, system = tracks(cap)
        steady = slice(RATE, len(mic))  # past the start of the sources
        for name, own, other in (("microphone", mic, system), ("system", system, mic)):
            freq, amp = MIC if own is mic else SYSTEM
            self.assertAlmostEqual(tone(own[steady], freq), amp, delta=0.05, msg=name)
            apart = 20 * math.log10(tone(own[steady], freq) /
                                    max(tone(other[steady], freq), 1e-9))
            self.assertGreaterEqual(apart, MIN_SEPARATION_DB,
                                    f"{freq:.0f} Hz of the {name} on the other track")
        # The levels lines are those of the mix: each source's level, clicks and all.
        levels = cap.levels()
        self.assertGreaterEqual(len(levels), 4)
        self.assertAlmostEqual(levels[3]["mic"], rms(mic[3 * RATE:4 * RATE]), delta=0.01)
        self.assertAlmostEqual(levels[3]["system"], rms(system[3 * RATE:4 * RATE]), delta=0.01)

        # Each click comes as late to its track as the control found it at the server,
        # give or take the same amount for both tracks.
        start = arrival(cap.chunks(), 4)
        late = {}
        for name, samples, control in (("mic", mic, mic_control),
                                       ("system", system, system_control)):
            clicks = analysis.click_onsets(samples[RATE:], RATE, threshold=0.6)
            self.assertGreater(len(clicks), 6, f"clicks on the {name} track")
            control_clicks = analysis.click_onsets(control.samples(), RATE, threshold=0.6)
            late[name] = lateness([c + RATE for c in clicks], start, control_clicks,
                                  arrival(control.chunks(), 2))
            self.assertGreater(len(late[name]), 6, f"{name} clicks matched to the control")
        apart = statistics.median(late["system"]) - statistics.median(late["mic"])
        print(f"lateness mic {statistics.median(late['mic']) * 1000:.1f} ms, system "
              f"{statistics.median(late['system']) * 1000:.1f} ms", file=sys.stderr)
        self.assertLessEqual(abs(apart), MAX_MISALIGNMENT_S,
                             f"the system track lags the microphone's by {apart * 1000:.1f} ms "
                             f"more than at the server")

    def play(self, tone=SYSTEM, seconds=20, clicks=False):
        """Plays tone (and clicks) into the default sink; returns once the sink has the
        stream. Made with numpy: no wait for a signal rendered sample by sample."""
        rate = 48000
        t = np.arange(int(seconds * rate)) / rate
        samples = tone[1] * np.sin(2 * np.pi * tone[0] * t)
        if clicks:
            period = int(CLICK_EVERY * rate)
            samples[np.arange(len(t)) % period < int(0.002 * rate)] = 0.9
        path = os.path.join(self.tmp, "system.wav")
        with wave.open(path, "wb") as out:
            out.setnchannels(2)
            out.setsampwidth(2)
            out.setframerate(rate)
            pcm = np.round(samples * 32767).astype(np.int16)
            out.writeframes(np.repeat(pcm, 2).tobytes())
        before = self._sink_inputs()
        player = subprocess.Popen(["paplay", path], env=self.env)
        self.helpers.append(player)
        deadline = time.monotonic() + START_LINES
        while self._sink_inputs() <= before:
            self.assertLess(time.monotonic(), deadline,
                            f"paplay never reached the sink within {START_LINES} s")
            time.sleep(0.05)
        time.sleep(0.3)  # its first buffers reach the sink

    def test_no_microphone_system_audio_paces_its_track(self):
        """Run with --no-mic: the tone's 5 s come out as 5 s on the system track."""
        monitor = self.control(self.default_monitor())
        cap = self.tracks_capture()
        self.play(seconds=5)
        time.sleep(5.5)
        self.stop(cap)
        monitor.stop()

        lines = status_lines(cap)
        self.assertIn("error", [t for t, m in lines if m.startswith("Mic start failed: ")])
        self.assertFalse([m for t, m in lines if t == "warn"], "no stall, no loss")
        mic, system = tracks(cap)
        self.assertEqual(max(map(abs, mic)), 0.0, "the microphone's track is silence")
        levels = window_levels(system, SYSTEM[0])
        loud = [i for i, level in enumerate(levels) if level >= SYSTEM[1] / 2]
        self.assertTrue(loud, "the tone reaches the system track")
        self.assertAlmostEqual((loud[-1] + 1 - loud[0]) * WINDOW / RATE, 5.0, delta=0.05)
        # A loaded server drops fragments of the player: those holes are in the control
        # too, each of which may fall across one more window of the track than of the
        # control. The track adds none of its own.
        gaps, gap_seconds = tone_gaps(system, SYSTEM, "the system track")
        server_gaps, server_seconds = tone_gaps(monitor.samples(), SYSTEM, "the control")
        straddle = (len(server_gaps) + 5) * WINDOW / RATE
        self.assertLessEqual(gap_seconds, server_seconds + straddle,
                             f"holes in the track {gaps}, in the control {server_gaps}")

    def test_stalled_microphone_leaves_its_track_silent_and_the_system_track_whole(self):
        """Microphone for 3 s, nothing for 4 s, again 3 s; the system tone throughout."""
        self.play()
        mic_node = MicrophoneNode(self)
        record = self.record_dir()
        cap = self.tracks_capture(MIVEX_RECORD_DIR=record)
        time.sleep(3)
        stalled_at = time.monotonic()
        mic_node.stall()
        time.sleep(4)
        mic_node.resume()
        resumed_at = time.monotonic()
        time.sleep(3)
        self.stop(cap)

        # A starved feeder on a loaded machine may stall the microphone briefly too: the
        # stall made here is the first told after it began, and the resume the next.
        told = [(t, line["msg"]) for t, line in cap.timed_lines()
                if line.get("msg", "").startswith(("mic_stalled", "mic_resumed"))]
        self.assertEqual([m for _, m in told],
                         ["mic_stalled: no audio for 200 ms", "mic_resumed"] * (len(told) // 2))
        stalled = next((t for t, m in told if m.startswith("mic_stalled") and t > stalled_at),
                       None)
        self.assertIsNotNone(stalled, f"no mic_stalled after the stall: {told}")
        self.assertLess(stalled, resumed_at, f"the stall was told while it lasted: {told}")
        resumed = next((t for t, m in told if m == "mic_resumed" and t > stalled), None)
        self.assertIsNotNone(resumed, f"no mic_resumed after the stall: {told}")
        mic, system = tracks(cap)
        self.assertAlmostEqual(len(system) / RATE, 10.0, delta=0.5)
        # A hole that the server made is in system.wav too; the track may add none.
        runs = holes(window_levels(system, SYSTEM[0])[50:], SYSTEM[1])
        upstream = holes(window_levels(self.read_recording(os.path.join(record, "system.wav")),
                                       SYSTEM[0])[50:], SYSTEM[1])
        longest = max((n for _, n in runs), default=0) * WINDOW * 1000 // RATE
        self.assertTrue(longest <= STALL_DETECTION_MS or len(runs) <= len(upstream),
                        f"holes in the system track {runs}, in system.wav {upstream}")
        # The microphone's track: its tone before and after, silence through the stall.
        frames_at = {t: offset // 4 for t, offset in cap.chunks()}
        def frame_at(when):
            return next((f for t, f in sorted(frames_at.items()) if t >= when), len(mic))
        middle = mic[frame_at(stalled) + RATE // 2:frame_at(resumed) - RATE // 2]
        self.assertGreater(len(middle), 2 * RATE)
        self.assertLess(max(window_levels(middle, MIC[0])), SILENT)
        self.assertGreater(statistics.median(window_levels(mic[RATE:2 * RATE], MIC[0])),
                           MIC[1] / 2)
        self.assertGreater(statistics.median(window_levels(mic[-2 * RATE:], MIC[0])), MIC[1] / 2)


if __name__ == "__main__":
    unittest.main()
