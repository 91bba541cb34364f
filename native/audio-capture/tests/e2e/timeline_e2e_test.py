#!/usr/bin/python3
"""The PCM stream keeps time whatever the sources do: the built tool against a real
server (test-harness/with-audio-server), the binary's path in MIVEX_AUDIO_BIN.

The sink plays 1 kHz and the microphone, when fed, 300 Hz, so each source can be
followed in the mix window by window.
"""

import os
import statistics
import subprocess
import sys
import time
import unittest

from capture_e2e_test import RATE, SILENT, START_LINES, ServerTestCase, status_lines

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "..", "test-harness", "lib"))
import analysis  # noqa: E402
import audio_servers  # noqa: E402

SYSTEM = (1000.0, 0.3)
MIC = (300.0, 0.2)
WINDOW = RATE // 100  # 10 ms
STALL_DETECTION_MS = 210


def window_levels(samples, freq):
    """The tone's amplitude in each 10 ms window."""
    return [analysis.tone_amplitude(samples[i:i + WINDOW], RATE, freq)
            for i in range(0, len(samples) - WINDOW + 1, WINDOW)]


def holes(levels, amp):
    """(first window, length in windows) of each run below half the tone's level."""
    runs = []
    start = None
    for i, level in enumerate(levels + [amp]):
        if level < amp / 2 and start is None:
            start = i
        elif level >= amp / 2 and start is not None:
            runs.append((start, i - start))
            start = None
    return runs


def stream_position(cap, when):
    """Samples written before the first chunk read at or after when."""
    for t, offset in cap.chunks():
        if t >= when:
            return offset // 2
    return len(cap.pcm()) // 2


class MicrophoneNode:
    """Stops and restarts the microphone's delivery, as a hung device would. PulseAudio's
    pipe source posts what its feeder writes, so the feeder stops; PipeWire's fills
    silence on its graph clock, so its node is paused instead."""

    def __init__(self, test):
        self.test = test
        self.env = test.env
        self.pipewire = self.env["MIVEX_HARNESS_SERVER"] == "pipewire"
        self.feeder = test.feed_mic(seconds=60, tone=MIC)

    def _node_command(self, command):
        nodes = subprocess.run(["pw-cli", "ls", "Node"], env=self.env, capture_output=True,
                               text=True, check=True).stdout
        node = None
        for line in nodes.splitlines():
            if line.strip().startswith("id "):
                node = line.split()[1].rstrip(",")
            if f'node.name = "{audio_servers.MIC_SOURCE}"' in line:
                break
        subprocess.run(["pw-cli", "send-command", node, command, "{}"], env=self.env,
                       check=True, capture_output=True)

    def stall(self):
        if self.pipewire:
            self._node_command("Pause")
        else:
            self.feeder.terminate()
            self.feeder.wait()

    def resume(self):
        if self.pipewire:
            self._node_command("Start")
        else:
            self.feeder = self.test.feed_mic(seconds=60, tone=MIC)


def tone_gaps(samples, tone, what):
    """Holes in the tone between its first and last loud window, and their total seconds."""
    levels = window_levels(samples, tone[0])
    loud = [i for i, level in enumerate(levels) if level >= tone[1] / 2]
    if not loud:
        raise AssertionError(f"no {tone[0]:.0f} Hz tone in {what}")
    gaps = holes(levels[loud[0]:loud[-1] + 1], tone[1])
    return gaps, sum(n for _, n in gaps) * WINDOW / RATE


class TimelineTest(ServerTestCase):

    def assert_keeps_wall_time(self, cap, tolerance, server_short):
        """The stream holds as much audio as wall time passed while it was written, less
        what the server's own devices fell short of wall time by: server_short(t0, t1)."""
        chunks = cap.chunks()
        self.assertGreater(len(chunks), 10)
        (t0, _), (t1, _) = chunks[0], chunks[-1]
        first_chunk = chunks[1][1] / 2 / RATE
        written = len(cap.pcm()) / 2 / RATE - first_chunk
        server_short = server_short(t0, t1)
        self.assertLessEqual(written, t1 - t0 + tolerance)
        self.assertGreaterEqual(written, t1 - t0 - tolerance - server_short,
                                f"{written:.2f} s of stream for {t1 - t0:.2f} s of wall time; "
                                f"the server's devices fell {server_short:.2f} s short")
        return written + first_chunk

    def test_no_microphone_system_audio_paces_the_stream(self):
        """Run with --no-mic: the tone's 5 s come out as 5 s, at their level."""
        monitor = self.control(self.default_monitor())
        cap = self.capture()
        cap.send("START")
        cap.wait_msg("capture_started", START_LINES)
        self.play(SYSTEM, seconds=5)
        time.sleep(5.5)
        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)
        monitor.stop()

        lines = status_lines(cap)
        self.assertIn("error", [t for t, m in lines if m.startswith("Mic start failed: ")])
        self.assertFalse([m for t, m in lines if t == "warn"], "no stall, no loss")
        samples = analysis.from_s16le(cap.pcm())
        levels = window_levels(samples, SYSTEM[0])
        loud = [i for i, level in enumerate(levels) if level >= SYSTEM[1] / 2]
        self.assertTrue(loud, "the tone reaches the stream")
        self.assertAlmostEqual((loud[-1] + 1 - loud[0]) * WINDOW / RATE, 5.0, delta=0.05)
        self.assertAlmostEqual(statistics.median(levels[loud[0]:loud[-1]]), SYSTEM[1], delta=0.03)
        # A loaded server drops fragments of the player: those holes are in the control
        # too. The mixer adds none.
        gaps, gap_seconds = tone_gaps(samples, SYSTEM, "the stream")
        server_gaps, server_seconds = tone_gaps(monitor.samples(), SYSTEM, "the control")
        self.assertLessEqual(gap_seconds, server_seconds + 0.05,
                             f"holes in the stream {gaps}, in the control {server_gaps}")
        self.assert_keeps_wall_time(cap, 0.1, monitor.shortfall)
        self.assertGreaterEqual(len(cap.levels()), 5)
        self.assertTrue(all(line["mic"] == 0.0 for line in cap.levels()))
        self.assertAlmostEqual(cap.levels()[3]["system"], SYSTEM[1] / 2 ** 0.5, delta=0.03)

    def test_stalled_microphone_hands_the_clock_to_system_audio_and_back(self):
        """Microphone for 3 s, nothing for 4 s, again 3 s; the system tone throughout."""
        self.play(SYSTEM)
        mic = MicrophoneNode(self)
        monitor = self.control(self.default_monitor())
        mic_control = self.control(audio_servers.MIC_SOURCE)
        cap = self.capture(MIVEX_RECORD_DIR=self.record_dir())
        cap.send("START")
        cap.wait_msg("capture_started", START_LINES)
        time.sleep(3)
        stalled_at = time.monotonic()
        mic.stall()
        time.sleep(4)
        mic.resume()
        resumed_at = time.monotonic()
        time.sleep(3)
        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)

        messages = [(t, m) for t, m in status_lines(cap) if t != "status" or m.startswith("mic_")]
        self.assertEqual([m for _, m in messages if m.startswith(("mic_st", "mic_re"))],
                         ["mic_started", "mic_stalled: no audio for 200 ms", "mic_resumed",
                          "mic_stopped"])
        self.assertIn(("warn", "mic_stalled: no audio for 200 ms"), messages)
        # The microphone paces the stream but while it stalls, system audio in between;
        # from its first audio after the stall (a feeder starting anew on a busy machine
        # may take a while) whatever it falls short of wall time is short in the stream.
        back_at = next(t for t, _ in mic_control.chunks() if t > resumed_at)

        def server_short(t0, t1):
            mic_short = (mic_control.shortfall(t0, stalled_at) +
                         mic_control.shortfall(back_at, t1))
            return max(monitor.shortfall(t0, t1), mic_short)
        duration = self.assert_keeps_wall_time(cap, 0.1, server_short)
        self.assertAlmostEqual(duration, 10.0, delta=0.5)

        samples = analysis.from_s16le(cap.pcm())
        levels = window_levels(samples, SYSTEM[0])[50:]  # past the start of the sources
        runs = holes(levels, SYSTEM[1])
        longest = max((n for _, n in runs), default=0) * WINDOW * 1000 // RATE
        self.assertLessEqual(longest, STALL_DETECTION_MS, f"holes in the system tone: {runs}")
        # A hole that the server made is in system.wav too; the mixer may add none.
        system = self.read_recording(os.path.join(self.record_dir(), "system.wav"))
        upstream = holes(window_levels(system, SYSTEM[0])[50:], SYSTEM[1])
        for msg in ("mic_stalled: no audio for 200 ms", "mic_resumed"):
            when, _ = cap.wait_msg(msg, 0)
            at = stream_position(cap, when) // WINDOW - 50
            near = [r for r in runs if abs(r[0] - at) < 30]
            self.assertLessEqual(len(near), len(upstream),
                                 f"a hole in the system tone where {msg} was written: {near}, "
                                 f"in system.wav {upstream}")
        # Silence for the microphone while system audio paces: 300 Hz is gone mid-stall.
        # A window where the system tone breaks off (a hole the server made) spreads over
        # every frequency; 300 Hz is measured where the tone runs steady.
        stalled = stream_position(cap, cap.wait_msg("mic_stalled: no audio for 200 ms", 0)[0])
        resumed = stream_position(cap, cap.wait_msg("mic_resumed", 0)[0])
        middle = samples[stalled + RATE // 2:resumed - RATE // 2]
        self.assertGreater(len(middle), 2 * RATE)
        steady = [mic_level for mic_level, system_level in
                  zip(window_levels(middle, MIC[0]), window_levels(middle, SYSTEM[0]))
                  if abs(system_level - SYSTEM[1]) < 0.1 * SYSTEM[1]]
        self.assertGreater(len(steady), len(middle) // WINDOW // 2, "the system tone runs steady")
        self.assertLess(max(steady), SILENT)
        self.assertGreater(statistics.median(window_levels(samples[-2 * RATE:], MIC[0])),
                           MIC[1] / 2, "the microphone is back in the mix")


if __name__ == "__main__":
    unittest.main()
