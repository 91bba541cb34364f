#!/usr/bin/python3
"""Each capture's PCM is found byte for byte where its lines say: the built tool
against a real server (test-harness/with-audio-server), the binary's path in
MIVEX_AUDIO_BIN.

The microphone plays a tone of its own in each capture (microphone-only mode, so the
stream is the microphone alone), and one host stalls through a STOP.
"""

import os
import sys
import time
import unittest

from capture_e2e_test import RATE, SILENT, START_LINES, ServerTestCase

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                                "..", "test-harness", "lib"))
import analysis  # noqa: E402

TONES = [300.0, 500.0, 700.0, 900.0, 1100.0]
AMP = 0.4
STALLED = 2  # the capture whose host stops reading
STALL_SECONDS = 20.0
WINDOW = RATE // 10  # 100 ms
# The start of a capture may still hold what the source had before it: the last
# feeder's tone, or silence.
LEAD_WINDOWS = 5
MIN_BYTES = 2 * RATE * 3 // 2  # what each capture puts out at least: 1.5 s


def tone_of(samples):
    """Index in TONES of the loudest tone in samples, or None when all are absent."""
    levels = [analysis.tone_amplitude(samples, RATE, freq) for freq in TONES]
    best = max(range(len(TONES)), key=lambda i: levels[i])
    return best if levels[best] >= SILENT else None


def nth_line(cap, msg, n, timeout):
    """The n-th (from 1) line with msg, waiting up to timeout for it."""
    deadline = time.monotonic() + timeout
    while True:
        found = [line for line in cap.lines() if line.get("msg") == msg]
        if len(found) >= n:
            return found[n - 1]
        if time.monotonic() > deadline:
            raise AssertionError(f"no {msg} #{n} within {timeout} s; lines: {cap.messages()}")
        time.sleep(0.02)


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"no {what} within {timeout} s")
        time.sleep(0.02)


class CaptureEdgesTest(ServerTestCase):

    def hears_tone(self, cap, offset, k):
        """Whether the capture at offset has put out 1.5 s, the latest 100 ms of its tone."""
        pcm = cap.pcm()
        if len(pcm) - offset < MIN_BYTES:
            return False
        return tone_of(analysis.from_s16le(pcm[len(pcm) - 2 * WINDOW:])) == k

    def assert_capture_is_its_own(self, samples, k):
        windows = [samples[i:i + WINDOW] for i in range(0, len(samples) - WINDOW + 1, WINDOW)]
        tones = [tone_of(w) for w in windows]
        self.assertGreater(len(tones), LEAD_WINDOWS, f"capture {k} is too short")
        later = [i for i, t in enumerate(tones) if t is not None and t > k]
        self.assertEqual(later, [], f"capture {k} holds a later capture's tone: {tones}")
        others = [i for i, t in enumerate(tones[LEAD_WINDOWS:]) if t not in (k, None)]
        self.assertEqual(others, [], f"capture {k} holds another tone: {tones}")
        self.assertEqual(tones[-1], k, f"capture {k} does not end on its own tone: {tones}")

    def test_each_captures_pcm_lies_exactly_between_its_offset_and_its_byte_count(self):
        cap = self.capture(MIVEX_AUDIO_MIC_ONLY="1", MIVEX_RECORD_DIR="")
        feeder = None
        paused_at = None
        for k, freq in enumerate(TONES):
            if feeder:
                feeder.terminate()
                feeder.wait()
            feeder = self.feed_mic(seconds=120, tone=(freq, AMP))
            cap.send("START")
            offset = nth_line(cap, "capture_started", k + 1, START_LINES)["pcm_offset"]
            if paused_at is not None:  # this capture queues behind the stalled one
                time.sleep(max(0.0, paused_at + STALL_SECONDS - time.monotonic()))
                cap.resume_stdout()
            wait_until(lambda: self.hears_tone(cap, offset, k), 30, f"tone of capture {k}")
            if k == STALLED:
                cap.pause_stdout()
                paused_at = time.monotonic()
                # The tool's buffer is full once it drops PCM for this host.
                cap.wait_for(lambda line: line.get("msg", "").startswith(
                    "audio_dropped source=output"), STALL_SECONDS, "dropped output")
            cap.send("STOP")
            nth_line(cap, "capture_stopped", k + 1, START_LINES + 2)
        feeder.terminate()
        self.assertEqual(cap.quit(), 0)

        lines = [line for line in cap.lines() if line.get("msg")]
        starts = [line["pcm_offset"] for line in lines if line["msg"] == "capture_started"]
        sizes = [line["pcm_bytes"] for line in lines if line["msg"] == "capture_stopped"]
        pcm = cap.pcm()
        self.assertEqual(starts[0], 0)
        # The captures follow each other with nothing between them or after the last.
        self.assertEqual([a + n for a, n in zip(starts, sizes)], starts[1:] + [len(pcm)])
        for k, (offset, size) in enumerate(zip(starts, sizes)):
            self.assertEqual(size % 2, 0)
            self.assert_capture_is_its_own(analysis.from_s16le(pcm[offset:offset + size]), k)

        # Every loss is told inside its capture, between its first and last line.
        capturing = False
        drops = 0
        for line in lines:
            if line["msg"] == "capture_started":
                capturing = True
            elif line["msg"] == "capture_stopped":
                capturing = False
            elif line["msg"].startswith("audio_dropped"):
                self.assertTrue(capturing, f"{line} after its capture_stopped")
                drops += 1
        self.assertGreater(drops, 0)


if __name__ == "__main__":
    unittest.main()
