#!/usr/bin/python3
"""Recordings and streams that hold up when the process or the host fails.

Run under test-harness/with-audio-server (except ForeignRuntimeDirTest); the
binary's path comes in MIVEX_AUDIO_BIN.
"""

import os
import random
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest
import wave

from capture_e2e_test import RATE, START_LINES, ServerTestCase, audio_servers
from capture_process import CaptureProcess

# How much of a recording a crash may cost: what the writer had not yet written.
CRASH_LOSS = 1.0


def audio_dropped(cap):
    """(source, samples) of every audio_dropped warning."""
    found = []
    for kind, msg in cap.messages():
        if kind == "warn" and msg.startswith("audio_dropped "):
            fields = dict(item.split("=", 1) for item in msg.split()[1:])
            found.append((fields["source"], int(fields["samples"])))
    return found


def start_recording(test, seconds, first_pcm_bytes, before_start=None):
    """Both sources fed for seconds, a capture with a recording started and streaming:
    (capture, recording directory, time of capture_started). before_start() runs once
    both sources have audio."""
    test.feed_mic(seconds=seconds)
    test.play(seconds=seconds)
    if before_start:
        before_start()
    record_dir = test.record_dir()
    cap = test.capture(MIVEX_RECORD_DIR=record_dir)
    cap.send("START")
    started, _ = cap.wait_msg("capture_started", START_LINES)
    cap.wait_pcm(first_pcm_bytes, 8)
    return cap, record_dir, started


class KillTest(ServerTestCase):
    def readable_seconds(self, path):
        """Seconds of audio that soxi, Python's wave and sox each read in path."""
        soxi = int(subprocess.run(["soxi", "-s", path], capture_output=True, text=True,
                                  check=True).stdout)
        with wave.open(path, "rb") as wav:
            self.assertEqual((wav.getframerate(), wav.getnchannels()), (RATE, 1), path)
            frames = wav.getnframes()
            self.assertEqual(len(wav.readframes(frames)), 2 * frames, path)
        sox = subprocess.run(["sox", path, "-n", "stat"], capture_output=True, text=True)
        self.assertEqual(sox.returncode, 0, sox.stderr)
        self.assertEqual(soxi, frames, path)
        return frames / RATE

    def test_recordings_survive_kill_at_any_moment(self):
        seed = int(os.environ.get("MIVEX_KILL_SEED", time.time()))
        rng = random.Random(seed)
        self.feed_mic(seconds=300)
        self.play(seconds=300)
        for run in range(20):
            record_dir = os.path.join(self.tmp, f"run{run}")
            cap = self.capture(MIVEX_RECORD_DIR=record_dir)
            cap.send("START")
            started, _ = cap.wait_msg("capture_started", START_LINES)
            time.sleep(rng.uniform(0.1, 3.0))
            recorded = time.monotonic() - started
            cap.proc.send_signal(signal.SIGKILL)
            self.assertEqual(cap.finish(), -signal.SIGKILL)
            for name in ("mic.wav", "system.wav"):
                path = os.path.join(record_dir, name)
                what = f"seed {seed}, run {run}, {name} after {recorded:.2f} s"
                # Before its first samples reach the disk a recording is not in place yet.
                if recorded < CRASH_LOSS and not os.path.exists(path):
                    continue
                self.assertGreaterEqual(self.readable_seconds(path), recorded - CRASH_LOSS, what)


class HostStallTest(ServerTestCase):
    STALL = 30.0

    def test_host_that_stalls_loses_only_the_stream(self):
        # The recordings keep wall time less what the server's own devices fell short by.
        controls = {}

        def start_controls():
            controls["mic.wav"] = self.control(audio_servers.MIC_SOURCE)
            controls["system.wav"] = self.control(self.default_monitor())
        cap, record_dir, started = start_recording(self, 120, 2 * RATE * 2, start_controls)
        cap.pause_stdout()
        stalled = time.monotonic()
        time.sleep(self.STALL)
        before_resume = len(cap.pcm())
        cap.resume_stdout()
        resumed = time.monotonic()
        time.sleep(3)
        # What reached the host since it read again: the buffer, then real time.
        caught_up = (len(cap.pcm()) - before_resume) / 2 / RATE
        cap.send("STOP")
        stopped, _ = cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)

        wall = stopped - started
        mic = self.read_recording(os.path.join(record_dir, "mic.wav"))
        system = self.read_recording(os.path.join(record_dir, "system.wav"))
        shorts = {}
        for name, samples in (("mic.wav", mic), ("system.wav", system)):
            seconds = len(samples) / RATE
            shorts[name] = controls[name].shortfall(started, stopped)
            self.assertLessEqual(seconds, wall + 0.5, name)
            self.assertGreaterEqual(seconds, wall - 0.5 - shorts[name],
                                    f"{name}: {seconds:.2f} s for {wall:.2f} s of wall time; "
                                    f"the server's device fell {shorts[name]:.2f} s short")
        self.assertAlmostEqual(len(mic) / RATE, len(system) / RATE,
                               delta=0.5 + abs(shorts["mic.wav"] - shorts["system.wav"]))

        drops = audio_dropped(cap)
        self.assertEqual({source for source, _ in drops}, {"output"}, drops)
        lost = sum(samples for _, samples in drops)
        received = len(cap.pcm()) // 2
        self.assertGreater(lost, RATE * 10, "a stall longer than the buffer loses PCM")
        self.assertAlmostEqual(received + lost, len(mic), delta=3 * 320,
                               msg="every sample is either streamed or reported lost")
        # The buffer's ten seconds and the pipe's few, then the three seconds read live.
        self.assertLess(caught_up, 10 + 5 + 3)
        levels = [when for when, line in cap.timed_lines() if line.get("type") == "levels"]
        during = [when for when in levels if stalled + 1 < when < resumed]
        self.assertGreaterEqual(len(during), self.STALL - 3, "levels go on while the host stalls")


class StderrStallTest(ServerTestCase):
    """The host stops reading standard error while lines keep coming."""

    def test_host_that_stalls_on_stderr_holds_up_no_audio(self):
        cap, record_dir, started = start_recording(self, 60, 2 * RATE)
        cap.pause_stderr()
        # Far more than the host's pipe holds: lines wait inside the tool from here on.
        sender = threading.Thread(
            target=lambda: [cap.send(f"junk{i:02d} " + "x" * 3900) for i in range(40)],
            daemon=True)
        sender.start()
        sender.join(START_LINES)
        self.assertFalse(sender.is_alive(), "the command reader waits on stderr")
        time.sleep(1)
        stalled_at = len(cap.pcm())
        time.sleep(5)
        during = (len(cap.pcm()) - stalled_at) / 2 / RATE
        cap.resume_stderr()
        cap.send("STOP")
        stopped, _ = cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)

        self.assertAlmostEqual(during, 5, delta=0.5, msg="PCM goes on while stderr stalls")
        junk = [m.split()[2] for t, m in cap.messages() if m.startswith("Unknown command: JUNK")]
        self.assertEqual(junk, [f"JUNK{i:02d}" for i in range(40)], "every line, in order")
        wall = stopped - started
        self.assertGreaterEqual(len(cap.levels()), int(wall) - 1, "no levels line lost")
        mic = self.read_recording(os.path.join(record_dir, "mic.wav"))
        self.assertAlmostEqual(len(mic) / RATE, wall, delta=0.5, msg="mic.wav")


class ForeignRuntimeDirTest(unittest.TestCase):
    """No server: the client library complains about the runtime directory on fd 2."""

    def test_library_text_on_stderr_becomes_warn_lines(self):
        home = tempfile.mkdtemp(prefix="mivex-e2e-foreign-")
        self.addCleanup(shutil.rmtree, home, True)
        if os.geteuid() == 0:
            runtime = os.path.join(home, "runtime")
            os.mkdir(runtime, 0o700)
            os.chown(runtime, 65534, 65534)
        else:
            runtime = "/"  # root's
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PULSE", "PIPEWIRE"))}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime)
        cap = CaptureProcess(os.environ["MIVEX_AUDIO_BIN"], env)
        self.addCleanup(cap.kill)
        cap.wait_msg("ready")
        cap.send("START")
        cap.wait_msg("capture_started", 15)
        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)  # fails on any line that is not JSON
        foreign = [m for t, m in cap.messages() if t == "warn" and "XDG_RUNTIME_DIR" in m]
        self.assertTrue(foreign, cap.messages())
        self.assertIn(runtime, foreign[0])


if __name__ == "__main__":
    unittest.main()
