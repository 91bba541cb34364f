#!/usr/bin/python3
"""The PCM stream never runs ahead of the clock, and a silent microphone is reported in
every mode: the built tool against a real server (test-harness/with-audio-server), its
path in MIVEX_AUDIO_BIN.
"""

import fcntl
import os
import statistics
import sys
import threading
import time
import unittest

from capture_e2e_test import RATE, START_LINES, ServerTestCase, status_lines
from timeline_e2e_test import MIC, SYSTEM, MicrophoneNode, window_levels

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "..", "test-harness", "lib"))
import analysis  # noqa: E402
import fifo_feeder  # noqa: E402
import signals  # noqa: E402

_F_SETPIPE_SZ = 1031
STALLED = "mic_stalled: no audio for 200 ms"


class HeldBackFeeder(fifo_feeder.FifoFeeder):
    """Feeds the microphone FIFO in real time, except that every `every` seconds it holds
    its audio back for `hold` seconds and then writes all of it at once: a late
    microphone that loses nothing. A pipe source that posts what arrives (PulseAudio's)
    delivers it as a burst."""

    def __init__(self, env, every=2.0, hold=0.4):
        rate = int(env["MIVEX_MIC_RATE"])
        channels = int(env["MIVEX_MIC_CHANNELS"])
        super().__init__(env["MIVEX_MIC_FIFO"], signals.Signal(rate, [MIC]), channels)
        # Room for a whole held-back span.
        size = fcntl.fcntl(self.fd, _F_SETPIPE_SZ, 1 << 20)
        self.max_backlog = size - self.chunk_bytes
        self.every = every
        self.hold = hold
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        rate = self.signal.rate
        index = 0
        start = time.monotonic()
        while not self.stopping.is_set():
            at = index / rate
            cycle, phase = divmod(at, self.every)
            due = (cycle + 1) * self.every if phase >= self.every - self.hold else \
                (index + self.chunk_frames) / rate
            delay = start + due - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            self._write(signals.interleave(self.signal.block(index, self.chunk_frames),
                                           self.channels), index)
            index += self.chunk_frames

    def stop(self):
        self.stopping.set()
        self.thread.join()
        self.close()


class TimelineAheadTest(ServerTestCase):

    def leads(self, cap):
        """Seconds of PCM written less seconds passed since the first chunk, every 250 ms."""
        chunks = cap.chunks()
        self.assertGreater(len(chunks), 10)
        t0 = chunks[0][0]
        leads = []
        for t, offset in chunks:
            if t - t0 >= len(leads) / 4:
                leads.append(offset / 2 / RATE - (t - t0))
        return leads

    def dropped(self, cap, source):
        prefix = f"audio_dropped source={source} samples="
        return sum(int(m[len(prefix):]) for _, m in status_lines(cap) if m.startswith(prefix))

    def test_microphone_only_mode_reports_a_stall_and_the_return(self):
        mic = MicrophoneNode(self)
        cap = self.capture(MIVEX_AUDIO_MIC_ONLY="1")
        cap.send("START")
        cap.wait_msg("capture_started", START_LINES)
        time.sleep(2)
        mic.stall()
        cap.wait_msg(STALLED, 5)
        time.sleep(1)
        mic.resume()
        cap.wait_msg("mic_resumed", 5)
        time.sleep(1)
        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)
        self.assertEqual([m for _, m in status_lines(cap) if m.startswith(("mic_st", "mic_re"))],
                         ["mic_started", STALLED, "mic_resumed", "mic_stopped"])
        self.assertIn(("warn", STALLED), status_lines(cap))

    def test_late_microphone_is_never_written_twice(self):
        """A microphone held back 400 ms every 2 s for 10 s, the system tone throughout."""
        self.play(SYSTEM, seconds=60)
        feeder = HeldBackFeeder(self.env)
        self.addCleanup(feeder.stop)
        cap = self.capture()
        cap.send("START")
        cap.wait_msg("capture_started", START_LINES)
        time.sleep(10)
        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)

        # How far the stream stands ahead of the clock, second by second: a late
        # microphone written twice would add its lateness at every hold.
        leads = self.leads(cap)
        drift = statistics.median(leads[-2 * 4:]) - statistics.median(leads[:2 * 4])
        print(f"stream ahead of the clock: {drift * 1000:+.1f} ms in {len(leads) / 4:.1f} s; "
              f"microphone dropped: {self.dropped(cap, 'mic') / RATE * 1000:.0f} ms",
              file=sys.stderr)
        self.assertLess(drift, 0.03, f"the stream ran ahead of the clock: {leads}")
        # Falling behind is the starved feeder's or server's on a busy machine (the timeline
        # tests hold that against controls); what the tool drops stays within the holds.
        holds = (len(leads) / 4 // feeder.every + 1) * feeder.hold
        self.assertLessEqual(self.dropped(cap, "mic") / RATE, holds + 0.05)
        samples = analysis.from_s16le(cap.pcm())
        # Both sources are in the mix most of the time.
        for tone in (MIC, SYSTEM):
            levels = window_levels(samples[RATE // 2:], tone[0])
            self.assertGreater(statistics.median(levels), tone[1] / 2, tone)


if __name__ == "__main__":
    unittest.main()
