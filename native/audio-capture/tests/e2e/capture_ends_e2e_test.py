#!/usr/bin/python3
"""Where a capture's audio really begins and ends: first_audio, the audio still on
its way at STOP, and the tail after it. The built tool against a real server
(test-harness/with-audio-server), the binary's path in MIVEX_AUDIO_BIN.

The test feeds the microphone itself: silence with a click every PERIOD, written in
15 ms chunks, so the tool's 20 ms fragments always hold part of one at the server or
in the tool, as a device whose periods do not line up with them does. A click's
moment is when the server takes it: when it was written, plus what waited ahead of it
in the FIFO.
"""

import os
import sys
import threading
import time
import unittest

from capture_e2e_test import HARNESS, RATE, START_LINES, ServerTestCase

sys.path.insert(0, os.path.join(HARNESS, "lib"))
import analysis  # noqa: E402
import audio_servers  # noqa: E402
import fifo_feeder  # noqa: E402
import processes  # noqa: E402
import signals  # noqa: E402

PERIOD = 0.48  # a whole number of 15 ms chunks, so every click is logged
TAIL_MS = 300
# How near the capture's end the click before STOP (or in the tail) must lie: it lies
# tens of ms before it, more with a server's latency on a busy machine; a capture that
# lost it ends PERIOD - 10 ms (or - 250 ms, then the tail) after the click before.
NEAR_END = 0.3
TRIALS = 5
# The slow source's wake begins once the tool's stream links to it, after START: only
# whole milliseconds and the two processes' readings of the clock part them.
WAKE_SLACK_MS = 5


class ClickLog:
    """What FifoFeeder writes for each click, as (number, moment, chunks written up to
    and with the click's); any thread."""

    def __init__(self):
        self.feeder = None
        self.lock_ = threading.Condition()
        self.clicks_ = []  # GUARDED_BY(lock_)

    def write(self, text):
        number, sent_at, queued = text.split()
        with self.lock_:
            self.clicks_.append((int(number), float(sent_at) + float(queued),
                                 self.feeder.written))
            self.lock_.notify_all()

    def flush(self):
        pass

    def next_after(self, when, timeout=10.0):
        """The first click whose moment is after when, waiting for it."""
        deadline = time.monotonic() + timeout
        with self.lock_:
            while True:
                later = [c for c in self.clicks_ if c[1] > when]
                if later:
                    return later[0][:2]
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no click fed after {when:.3f} within {timeout} s")
                self.lock_.wait(left)

    def taken(self, number, ahead=0.0):
        """Whether the server had read the click out of the FIFO ahead seconds ago (as
        far as what was written after it shows); False for a click not yet written or
        dropped. A busy server may read later than the moment says."""
        written = self.feeder.written
        backlog = fifo_feeder.pipe_backlog(self.feeder.fd) if self.feeder.fd is not None else 0
        with self.lock_:
            found = [w for n, _, w in self.clicks_ if n == number]
        if not found:
            return False
        frame = 4 * self.feeder.channels
        since_click = (written - found[0] + 1) * self.feeder.chunk_bytes
        click = self.feeder.signal.click_len * frame
        return backlog + int(ahead * self.feeder.signal.rate) * frame <= since_click - click


def heard(control, start, end):
    """Whether a click reached the control capture between start and end."""
    chunks = control.chunks()
    for onset in analysis.click_onsets(control.samples(), RATE):
        arrived = next((t for t, upto in chunks if upto > 2 * onset), None)
        if arrived is not None and start <= arrived <= end:
            return True
    return False


def suspend_source(env, name):
    """Suspends a source and waits until the server says so: a link that is still
    going away keeps a node running."""
    def suspended():
        state = next(line.split("\t")[-1] for line in
                     audio_servers.pactl(env, "list", "short", "sources").splitlines()
                     if line.split("\t")[1] == name)
        if state != "SUSPENDED":
            audio_servers.pactl(env, "suspend-source", name, "1")
        return state == "SUSPENDED"

    processes.wait_until(suspended, START_LINES, f"{name} to be suspended", interval=0.1)


def sleep_until(moment):
    time.sleep(max(0.0, moment - time.monotonic()))


def nth(cap, msg, n, timeout=START_LINES):
    """The n-th (from 1) line with msg and its arrival time, waiting for it."""
    deadline = time.monotonic() + timeout
    while True:
        found = [(when, line) for when, line in cap.timed_lines() if line.get("msg") == msg]
        if len(found) >= n:
            return found[n - 1]
        if time.monotonic() > deadline:
            raise AssertionError(f"no {msg} #{n} within {timeout} s; lines: {cap.messages()}")
        time.sleep(0.005)


class CaptureEndsTest(ServerTestCase):

    def setUp(self):
        super().setUp()
        self.clicks = ClickLog()
        sig = signals.Signal(int(self.env["MIVEX_MIC_RATE"]), click_every=PERIOD, click_amp=0.8,
                             click_ms=4.0)
        feeder = fifo_feeder.FifoFeeder(self.env["MIVEX_MIC_FIFO"], sig,
                                        int(self.env["MIVEX_MIC_CHANNELS"]), chunk_ms=15,
                                        click_log=self.clicks)
        self.clicks.feeder = feeder
        self.feeding = threading.Thread(target=feeder.run, args=(60,), daemon=True)
        self.feeding.start()
        self.addCleanup(feeder.close)

    def capture_slice(self, cap, n):
        """The samples of capture n (from 1), from its own offset and byte count."""
        offset = nth(cap, "capture_started", n)[1]["pcm_offset"]
        size = nth(cap, "capture_stopped", n)[1]["pcm_bytes"]
        cap.wait_pcm(offset + size, START_LINES)
        return analysis.from_s16le(cap.pcm()[offset:offset + size])

    def assert_click_near_end(self, samples, what):
        onsets = analysis.click_onsets(samples, RATE)
        self.assertTrue(onsets, f"{what}: no click in the capture at all")
        from_end = (len(samples) - onsets[-1]) / RATE
        self.assertLess(from_end, NEAR_END,
                        f"{what}: the capture's last click is {from_end * 1000:.0f} ms before "
                        f"its end: an earlier one (clicks {PERIOD} s apart), or the capture "
                        f"went on far too long")

    def test_a_click_just_before_stop_is_in_the_capture(self):
        cap = self.capture(MIVEX_AUDIO_MIC_ONLY="1")
        tested = 0
        for n in range(1, TRIALS + 1):
            cap.send("START")
            begun = nth(cap, "first_audio", n)[0]
            number, moment = self.clicks.next_after(begun + 0.1)
            # STOP once the server has read 10 ms past the click: it reads in cycles of
            # its own, later than the moment on a busy machine.
            sleep_until(moment + 0.010)
            give_up = time.monotonic() + 0.3
            while not (taken := self.clicks.taken(number, ahead=0.010)):
                if time.monotonic() > give_up:
                    break
                time.sleep(0.001)
            cap.send("STOP")
            samples = self.capture_slice(cap, n)
            if not taken:
                continue  # the server had not read it yet: it belongs after STOP
            tested += 1
            self.assert_click_near_end(samples, f"capture {n}, click {number} 10 ms before STOP")
        self.assertGreater(tested, 0, "the server read no click 10 ms before STOP")
        self.assertEqual(cap.quit(), 0)

    def click_near_end(self, samples):
        onsets = analysis.click_onsets(samples, RATE)
        return bool(onsets) and (len(samples) - onsets[-1]) / RATE < NEAR_END

    def test_the_tail_takes_a_click_after_stop_and_refuses_start_meanwhile(self):
        # A busy PipeWire loses audio of its own now and then; what its own client got
        # tells whether a click missing from the capture is the tool's fault.
        control = self.control(audio_servers.MIC_SOURCE)
        cap = self.capture(MIVEX_AUDIO_MIC_ONLY="1", MIVEX_AUDIO_TAIL_MS=str(TAIL_MS))
        tested = 0
        for n in range(1, TRIALS + 1):
            cap.send("START")
            begun = nth(cap, "first_audio", n)[0]
            number, moment = self.clicks.next_after(begun + 0.1)
            # The next click is due 250 ms after STOP.
            sleep_until(moment + PERIOD - 0.250)
            stop_sent = time.monotonic()
            cap.send("STOP")
            time.sleep(0.1)
            cap.send("START")  # within the tail
            # The tail ends 300 ms after the tool read STOP: a click the server read 25 ms
            # before that must be in, whatever a busy server's own hops take.
            taken = False
            while not taken and time.monotonic() < stop_sent + 0.275:
                taken = self.clicks.taken(number + 1)
                time.sleep(0.001)
            stopped_at, _ = nth(cap, "capture_stopped", n)
            self.assertGreaterEqual(stopped_at - stop_sent, TAIL_MS / 1000)
            starts = [line for line in cap.lines() if line.get("msg") == "capture_started"]
            self.assertEqual(len(starts), n, "a START during the tail started a capture")
            refused = [line for line in cap.lines() if line.get("msg") == "Already capturing"]
            self.assertEqual(len(refused), n)
            samples = self.capture_slice(cap, n)
            if not taken:
                continue  # the feeder or the server was late: this trial tests nothing
            if not self.click_near_end(samples) and not heard(control, stop_sent + 0.15,
                                                              stop_sent + 0.6):
                continue  # the server lost the click: its own client did not get it either
            tested += 1
            self.assert_click_near_end(samples, f"capture {n}, a click 250 ms after STOP with "
                                       f"a {TAIL_MS} ms tail")
            # The click's bytes had come before capture_stopped.
            offset = nth(cap, "capture_started", n)[1]["pcm_offset"]
            click_byte = offset + 2 * analysis.click_onsets(samples, RATE)[-1]
            arrived = next(t for t, start in reversed(cap.chunks()) if start <= click_byte)
            self.assertLessEqual(arrived, stopped_at)
        self.assertGreater(tested, 0, "the feeder missed its moment in every trial")
        self.assertEqual(cap.quit(), 0)

    def test_first_audio_once_per_capture_and_after_a_suspended_source_resumes(self):
        # On PipeWire, whose pulse server resumes a suspended pipe source at once for the
        # stream that links to it, the harness's slow microphone stands for a device
        # that takes MIVEX_HARNESS_WAKE_MS to start.
        slow = self.env.get("MIVEX_SLOW_MIC_SOURCE")
        source = slow or audio_servers.MIC_SOURCE
        start = f"START mic={slow}" if slow else "START"
        cap = self.capture(MIVEX_AUDIO_MIC_ONLY="1")
        # The slow one starts asleep; a parec of it keeps it running for the running ones.
        keep_running = self.control(slow) if slow else None
        running = []
        for n in (1, 2):
            sent = time.monotonic()
            cap.send(start)
            told_at, line = nth(cap, "first_audio", n)
            self.assertEqual(line["source"], "mic")
            self.assertLessEqual(line["latency_ms"], (told_at - sent) * 1000 + 1)
            cap.wait_pcm(nth(cap, "capture_started", n)[1]["pcm_offset"] + 2, START_LINES)
            running.append(line["latency_ms"])
            time.sleep(0.3)
            cap.send("STOP")
            nth(cap, "capture_stopped", n)
        if keep_running:
            keep_running.stop()

        pulseaudio = self.env["MIVEX_HARNESS_SERVER"] == "pulseaudio"
        suspend_source(self.env, source)
        sent = time.monotonic()
        cap.send(start)
        nth(cap, "capture_started", 3)
        resumed = None
        if pulseaudio:
            # PulseAudio holds a source that was suspended so until it is resumed.
            time.sleep(0.4)
            resumed = time.monotonic()
            audio_servers.pactl(self.env, "suspend-source", source, "0")
        told_at, line = nth(cap, "first_audio", 3)
        if pulseaudio:
            self.assertGreater(told_at, resumed)
            self.assertGreaterEqual(line["latency_ms"], 400)
        else:
            audio_servers.pactl(self.env, "suspend-source", source, "0")
            # Nothing ran downstream of the source while it woke: a cue at capture_started
            # or before the first block would tell less.
            wake_ms = int(self.env["MIVEX_HARNESS_WAKE_MS"])
            self.assertGreaterEqual(line["latency_ms"], wake_ms - WAKE_SLACK_MS)
            self.assertGreaterEqual((told_at - sent) * 1000, wake_ms - WAKE_SLACK_MS)
        self.assertLessEqual(line["latency_ms"], (told_at - sent) * 1000 + 1)
        self.assertGreater(line["latency_ms"], sum(running) / len(running))
        cap.send("STOP")
        nth(cap, "capture_stopped", 3)

        cap.send("START mode=system_only")
        self.assertEqual(nth(cap, "first_audio", 4)[1]["source"], "system")
        cap.send("STOP")
        nth(cap, "capture_stopped", 4)
        self.assertEqual(cap.quit(), 0)

        # Exactly one cue per capture, after its capture_started and before its end.
        order = [line["msg"] for line in cap.lines()
                 if line.get("msg") in ("capture_started", "first_audio", "capture_stopped")]
        self.assertEqual(order, ["capture_started", "first_audio", "capture_stopped"] * 4)


if __name__ == "__main__":
    unittest.main()
