#!/usr/bin/python3
"""The built mivex-audio-capture against a real audio server.

Run under test-harness/with-audio-server (except NoServerTest); the binary's
path comes in MIVEX_AUDIO_BIN. The microphone FIFO is fed a 440 Hz tone and
the default sink plays 1000 Hz, so each source is recognisable by pitch.
"""

import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
HARNESS = os.path.join(HERE, "..", "..", "..", "..", "test-harness")
sys.path.insert(0, os.path.join(HARNESS, "lib"))
import analysis  # noqa: E402
import audio_servers  # noqa: E402
import processes  # noqa: E402
import wav_files  # noqa: E402
from capture_process import CaptureProcess  # noqa: E402
from control_capture import ControlCapture  # noqa: E402

RATE = 16000
MIC = (440.0, 0.5)
SYSTEM = (1000.0, 0.3)
OTHER_SINK = (1500.0, 0.3)
SILENT = 0.01  # a tone below this amplitude counts as absent
START_LINES = 10.0  # seconds a START or STOP may take on a loaded machine


def tone_level(samples, freq, window=RATE // 4):
    """Median amplitude of freq over quarter-second windows: robust to a gap or a
    phase jump where a block boundary falls."""
    levels = [analysis.tone_amplitude(samples[i:i + window], RATE, freq)
              for i in range(0, len(samples) - window + 1, window)]
    return statistics.median(levels) if levels else 0.0


def remove_mic_source(env):
    """Takes the microphone away as an unplugged device would."""
    if env["MIVEX_HARNESS_SERVER"] == "pulseaudio":
        audio_servers.pactl(env, "unload-module", "module-pipe-source")
    else:  # the pipe source belongs to pipewire itself
        subprocess.run(["pw-cli", "destroy", audio_servers.MIC_SOURCE], env=env, check=True,
                       capture_output=True)


def status_lines(cap):
    """(type, msg) without the debug lines, which vary with the backend, and first_audio,
    whose place among the lines depends on when the first block comes."""
    return [(t, m) for t, m in cap.messages() if t != "debug" and m != "first_audio"]


class ServerTestCase(unittest.TestCase):
    """One private server per test (with-audio-server); helpers end with the test."""

    def setUp(self):
        self.env = dict(os.environ)
        self.binary = self.env["MIVEX_AUDIO_BIN"]
        self.tmp = tempfile.mkdtemp(prefix="mivex-e2e-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.helpers = []
        self.addCleanup(self._stop_helpers)

    def _stop_helpers(self):
        for helper in self.helpers:
            if helper.poll() is None:
                helper.terminate()
            helper.wait()

    def helper(self, name, *args):
        proc = subprocess.Popen([os.path.join(HARNESS, name), *args])
        self.helpers.append(proc)
        return proc

    def feed_mic(self, seconds=30, tone=MIC):
        return self.helper("feed-mic", "--tone", f"{tone[0]}:{tone[1]}", "--seconds", str(seconds))

    def play(self, tone=SYSTEM, device=None, seconds=30):
        """Plays into a sink and returns once the sink has the stream."""
        before = self._sink_inputs()
        args = ["--tone", f"{tone[0]}:{tone[1]}", "--seconds", str(seconds)]
        proc = self.helper("play-tone", *args, *(["--device", device] if device else []))
        # play-tone renders its signal in Python first: about 0.08 s for each second of
        # tone on a free core, four times that on a busy one.
        bound = 10 + 0.32 * seconds
        deadline = time.monotonic() + bound
        while self._sink_inputs() <= before:
            self.assertLess(time.monotonic(), deadline,
                            f"paplay never reached the sink within {bound:.0f} s "
                            f"(play-tone renders {seconds} s of tone first)")
            time.sleep(0.05)
        time.sleep(0.3)  # its first buffers reach the sink
        return proc

    def _sink_inputs(self):
        return len(audio_servers.pactl(self.env, "list", "short", "sink-inputs").splitlines())

    def control(self, device):
        """A parec of device beside the tool: what the server itself delivered."""
        control = ControlCapture(self.env, device)
        self.addCleanup(control.stop)
        control.wait_started()
        return control

    def default_monitor(self):
        # By name: PipeWire's pulse server does not take @DEFAULT_MONITOR@ for it.
        return self.env["MIVEX_SINKS"].split(",")[0] + ".monitor"

    def capture(self, **env):
        full = dict(self.env, **env)
        cap = CaptureProcess(self.binary, full)
        self.addCleanup(cap.kill)
        cap.wait_msg("ready")
        return cap

    def record_dir(self):
        return os.path.join(self.tmp, "rec", "nested")

    def run_capture(self, cap, seconds):
        """START, about seconds of PCM, STOP; returns the PCM samples of this capture."""
        before = len(cap.pcm())
        cap.send("START")
        cap.wait_msg("capture_started", START_LINES)
        cap.wait_pcm(before + int(2 * RATE * seconds), seconds + 5)
        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        return analysis.from_s16le(cap.pcm()[before:])

    def assert_tones(self, samples, present, absent, what, skip=0.5):
        steady = samples[int(skip * RATE):]  # past the start of the sources
        self.assertGreater(len(steady), RATE, what)
        for freq, amp in present:
            self.assertAlmostEqual(tone_level(steady, freq), amp, delta=0.05,
                                   msg=f"{what}: {freq} Hz")
        for freq, _ in absent:
            self.assertLess(tone_level(steady, freq), SILENT, f"{what}: {freq} Hz must be absent")

    def assert_pcm_rate(self, cap):
        """Samples per second of wall time, past the first half second of the stream."""
        half_second_bytes = RATE
        chunks = [c for c in cap.chunks() if c[1] > half_second_bytes]
        self.assertGreater(len(chunks), 10)
        (t0, b0), (t1, b1) = chunks[0], chunks[-1]
        self.assertAlmostEqual((b1 - b0) / 2 / (t1 - t0), RATE, delta=RATE * 0.06)

    def read_recording(self, path):
        wav = wav_files.read_canonical(path)
        self.assertEqual((wav.rate, wav.channels, wav.bits), (RATE, 1, 16), path)
        sox = {opt: subprocess.run(["sox", "--i", opt, path], capture_output=True,
                                   text=True, check=True).stdout.strip()
               for opt in ("-r", "-c", "-s")}
        self.assertEqual(sox, {"-r": str(RATE), "-c": "1", "-s": str(len(wav.samples))}, path)
        return [s / 32767.0 for s in wav.samples]


class CaptureModesTest(ServerTestCase):
    """Each capture mode: its lines, its stream and its recordings."""

    def test_default_mode_mixes_both_sources_and_records_each_alone(self):
        self.feed_mic()
        self.play()
        cap = self.capture(MIVEX_RECORD_DIR=self.record_dir())
        pcm = self.run_capture(cap, 3)
        self.assertEqual(cap.quit(), 0)

        self.assertEqual(status_lines(cap), [
            ("status", "ready"), ("status", "recording_paths"), ("status", "system_started"),
            ("status", "mic_format: 48000.0Hz, 1ch"), ("status", "mic_started"),
            ("status", "capture_started"), ("status", "system_stopped"),
            ("status", "mic_stopped"), ("status", "capture_stopped"), ("status", "quitting")])
        paths = next(line for line in cap.lines() if line.get("msg") == "recording_paths")
        self.assertEqual((paths["mic"], paths["system"]),
                         tuple(os.path.join(self.record_dir(), n) for n in ("mic.wav", "system.wav")))
        self.assert_tones(pcm, [MIC, SYSTEM], [], "PCM stream")
        self.assert_pcm_rate(cap)
        levels = cap.levels()[1:]  # the first window holds the start
        self.assertGreaterEqual(len(levels), 1)
        for line in levels:
            self.assertAlmostEqual(line["mic"], MIC[1] / 2 ** 0.5, delta=0.02)
            self.assertAlmostEqual(line["system"], SYSTEM[1] / 2 ** 0.5, delta=0.04)

        mic = self.read_recording(paths["mic"])
        system = self.read_recording(paths["system"])
        self.assertLessEqual(abs(len(mic) - len(pcm)), 3 * 320, "mic.wav holds every mic block")
        self.assert_tones(mic, [MIC], [SYSTEM], "mic.wav")
        self.assert_tones(system, [SYSTEM], [MIC], "system.wav")

    def test_single_source_modes(self):
        cases = [
            # env, lines between ready and capture_started, stop lines, present, absent
            ({"MIVEX_AUDIO_MIC_ONLY": "1", "MIVEX_AUDIO_SYSTEM_ONLY": "1"},
             ["mic_only_mode", "mic_format: 48000.0Hz, 1ch", "mic_started"],
             ["mic_stopped"], [MIC], [SYSTEM]),
            ({"MIVEX_AUDIO_SYSTEM_ONLY": "1"}, ["system_only_mode", "system_started"],
             ["system_stopped"], [SYSTEM], [MIC]),
        ]
        self.feed_mic()
        self.play()
        for env, start, stop, present, absent in cases:
            with self.subTest(env=env):
                cap = self.capture(**env)
                pcm = self.run_capture(cap, 2.5)
                self.assertEqual(cap.quit(), 0)
                expected = ["ready", *start, "capture_started", *stop, "capture_stopped",
                            "quitting"]
                self.assertEqual([m for _, m in status_lines(cap)], expected)
                self.assert_tones(pcm, present, absent, "PCM stream")
                self.assert_pcm_rate(cap)
                if "MIVEX_AUDIO_MIC_ONLY" in env:
                    self.assertTrue(cap.levels())
                    self.assertTrue(all(line["system"] == 0.0 for line in cap.levels()))
                else:
                    self.assertEqual(cap.levels(), [], "no levels without the microphone")

    def test_microphone_format_is_the_sources_own(self):
        """Run with --mic-rate/--mic-channels. A wrong rate would move the tone off
        440 Hz, where its measured amplitude would drop to nothing."""
        rate, channels = os.environ["MIVEX_MIC_RATE"], os.environ["MIVEX_MIC_CHANNELS"]
        self.feed_mic()
        self.play()
        cap = self.capture()
        pcm = self.run_capture(cap, 2.5)
        self.assertEqual(cap.quit(), 0)
        self.assertIn(("status", f"mic_format: {float(rate)}Hz, {channels}ch"), cap.messages())
        self.assert_tones(pcm, [MIC, SYSTEM], [], "PCM stream")
        self.assert_pcm_rate(cap)


    def test_each_source_records_on_a_client_of_its_own(self):
        """PipeWire's pulse server holds a client's capture fragment back while another
        message to that client waits: on one client, the microphone's fragments came a
        graph cycle late behind the system stream's."""
        self.feed_mic()
        self.play()
        cap = self.capture()
        cap.send("START")
        cap.wait_msg("capture_started", START_LINES)
        deadline = time.monotonic() + 10
        while len(streams := record_streams(self.env, cap.proc.pid)) < 2:
            self.assertLess(time.monotonic(), deadline, f"record streams: {streams}")
            time.sleep(0.1)
        self.assertEqual(len(streams), 2, streams)
        self.assertNotEqual(streams[0]["Client"], streams[1]["Client"], streams)
        self.assertNotEqual(streams[0]["Source"], streams[1]["Source"], streams)
        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)


def record_streams(env, pid):
    """Client and Source of each record stream of the process pid, as the server lists them."""
    listing = audio_servers.pactl(env, "list", "source-outputs")
    streams = []
    for block in re.split(r"\n(?=Source Output #)", listing):
        if not re.search(rf'application\.process\.id = "{pid}"', block):
            continue
        fields = dict(re.findall(r"^\s*(Client|Source): (\S+)", block, re.M))
        streams.append(fields)
    return streams


class DeviceChangesTest(ServerTestCase):
    """Sinks and servers that change under a running capture."""

    def test_no_sink_still_captures_the_microphone(self):
        self.feed_mic()
        cap = self.capture()
        pcm = self.run_capture(cap, 2)
        self.assertEqual(cap.quit(), 0)
        self.assertEqual(status_lines(cap), [
            ("status", "ready"), ("warn", "system_audio_no_display"),
            ("status", "mic_format: 48000.0Hz, 1ch"), ("status", "mic_started"),
            ("status", "capture_started"), ("status", "mic_stopped"),
            ("status", "capture_stopped"), ("status", "quitting")])
        self.assert_tones(pcm, [MIC], [], "PCM stream")

    def test_system_audio_follows_the_default_sink(self):
        first, second = os.environ["MIVEX_SINKS"].split(",")[:2]
        self.feed_mic()
        self.play(SYSTEM, first)
        self.play(OTHER_SINK, second)
        cap = self.capture(MIVEX_RECORD_DIR=self.record_dir())
        cap.send("START")
        cap.wait_msg("capture_started", START_LINES)
        time.sleep(2)
        audio_servers.pactl(self.env, "set-default-sink", second)
        # The capture follows the server's news of the change; on a busy machine that
        # news itself can take a while, so the 2 s judged below start after it.
        cap.wait_msg("default_changed", START_LINES)
        time.sleep(3)
        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)
        # After the switch the sink plays both tones (see below), which with the
        # microphone's go past full scale: that is told, and is no fault of the switch.
        self.assertFalse([m for t, m in cap.messages()
                          if t == "warn" and not m.startswith("audio_clipped samples=")])
        system = self.read_recording(os.path.join(self.record_dir(), "system.wav"))
        self.assert_tones(system[:int(1.8 * RATE)], [SYSTEM], [OTHER_SINK, MIC],
                          "before the switch", skip=0.3)
        # PulseAudio moves the first player along to the new default, so only the
        # second sink's own tone tells that the capture followed.
        half = RATE // 2
        heard = [round(tone_level(system[k:k + half], OTHER_SINK[0]), 2)
                 for k in range(0, len(system) - half + 1, half)]
        told = [m for t, m in cap.messages() if t == "status" or t == "warn"]
        self.assert_tones(system[-2 * RATE:], [OTHER_SINK], [MIC],
                          f"after the switch (the second sink's tone per half second: {heard}; "
                          f"lines: {told})", skip=0)

    def test_removed_sink_is_never_replaced_by_the_microphone(self):
        sink = "removable"
        module = audio_servers.pactl(
            self.env, "load-module", "module-null-sink", f"sink_name={sink}", "rate=48000",
            "channels=2", "norewinds=1").strip()  # else its first data comes in 2 s blocks
        audio_servers.pactl(self.env, "set-default-sink", sink)
        self.feed_mic()
        self.play(SYSTEM, sink)
        self.play(OTHER_SINK, os.environ["MIVEX_SINKS"].split(",")[0])
        cap = self.capture(MIVEX_RECORD_DIR=self.record_dir())
        cap.send("START")
        cap.wait_msg("capture_started", START_LINES)
        time.sleep(2)
        audio_servers.pactl(self.env, "unload-module", module)
        removed_at = len(cap.pcm())
        time.sleep(3)
        self.assertIsNone(cap.proc.poll(), "the tool keeps running")
        after = analysis.from_s16le(cap.pcm()[removed_at:])
        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)

        self.assertGreater(len(after), RATE, "the microphone goes on")
        lost = [m for t, m in cap.messages() if t == "warn" and m.startswith("system_audio_lost: ")]
        system = self.read_recording(os.path.join(self.record_dir(), "system.wav"))
        self.assert_tones(system[:int(1.8 * RATE)], [SYSTEM], [MIC], "before the removal",
                          skip=0.3)
        tail = system[-2 * RATE:]
        self.assertLess(tone_level(tail, MIC[0]), SILENT, "the microphone in system.wav")
        if not lost:  # otherwise it moved on to the new default sink
            self.assert_tones(tail, [OTHER_SINK], [MIC], "after the removal", skip=0)

    def test_removed_microphone_is_reported_and_never_replaced_by_a_monitor(self):
        # Both servers move the orphaned stream on, to the sink's monitor here.
        self.feed_mic()
        self.play()
        cap = self.capture(MIVEX_RECORD_DIR=self.record_dir())
        cap.send("START")
        cap.wait_msg("capture_started", START_LINES)
        cap.wait_pcm(2 * RATE * 2, 8)
        remove_mic_source(self.env)
        _, line = cap.wait_for(lambda ln: ln.get("msg", "").startswith("mic_lost: "), 10,
                               "mic_lost")
        self.assertEqual(line["type"], "warn")
        time.sleep(1.5)  # the system stream goes on meanwhile
        lines_before_stop = len(cap.messages())
        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)
        self.assertEqual([m for _, m in cap.messages()[lines_before_stop:]],
                         ["system_stopped", "mic_stopped", "capture_stopped", "quitting"])
        mic = self.read_recording(os.path.join(self.record_dir(), "mic.wav"))
        window = RATE // 4
        system_in_mic = max(tone_level(mic[i:i + window], SYSTEM[0])
                            for i in range(0, len(mic) - window + 1, window))
        self.assertLess(system_in_mic, SILENT, "system audio in mic.wav")
        system = self.read_recording(os.path.join(self.record_dir(), "system.wav"))
        self.assert_tones(system[-RATE - RATE // 2:], [SYSTEM], [MIC], "system after the loss",
                          skip=0)

    def test_server_killed_during_capture_is_reported_and_the_next_start_reconnects(self):
        self.feed_mic()
        self.play()
        cap = self.capture(MIVEX_RECORD_DIR=self.record_dir())
        cap.send("START")
        cap.wait_msg("capture_started", START_LINES)
        cap.wait_pcm(2 * RATE * 2, 8)
        with open(os.path.join(os.environ["MIVEX_HARNESS_DIR"], "pulse-server.pid")) as f:
            os.kill(int(f.read()), signal.SIGKILL)
        for prefix in ("mic_lost: ", "system_audio_lost: "):
            _, line = cap.wait_for(lambda ln, p=prefix: ln.get("msg", "").startswith(p), 10, prefix)
            self.assertEqual(line["type"], "warn")
            self.assertGreater(len(line["msg"]), len(prefix), "a description follows")
        self.assertIsNone(cap.proc.poll(), "the tool keeps running")
        lines_before_stop = len(cap.messages())
        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        # The outage's own line may come after the sources' lost lines.
        self.assertEqual([m for _, m in cap.messages()[lines_before_stop:]
                          if not m.startswith("audio_server_lost: ")],
                         ["system_stopped", "mic_stopped", "capture_stopped"])
        for name in ("mic.wav", "system.wav"):
            self.assertGreater(len(self.read_recording(os.path.join(self.record_dir(), name))),
                               RATE, name)

        os.kill(int(os.environ["MIVEX_HARNESS_PID"]), signal.SIGUSR1)
        # The harness stops the server, then starts it as it did at first.
        processes.wait_until(lambda: audio_servers.server_info(self.env) is not None,
                             2 * audio_servers.START_TIMEOUT, "the audio server's restart")
        self.play()  # the player went down with the server
        pcm = self.run_capture(cap, 2)
        self.assertEqual(cap.quit(), 0)
        self.assert_tones(pcm, [MIC, SYSTEM], [], "PCM after reconnecting")


class NoServerTest(unittest.TestCase):
    """Run without a server: START fails fast with the server's words, spawns none."""

    def test_start_without_a_server(self):
        home = tempfile.mkdtemp(prefix="mivex-e2e-noserver-")
        self.addCleanup(shutil.rmtree, home, True)
        runtime = os.path.join(home, "runtime")
        os.mkdir(runtime, 0o700)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("PULSE", "PIPEWIRE"))}
        env.update(HOME=home, XDG_RUNTIME_DIR=runtime,
                   PULSE_SERVER="unix:" + os.path.join(runtime, "absent", "native"))
        cap = CaptureProcess(os.environ["MIVEX_AUDIO_BIN"], env)
        self.addCleanup(cap.kill)
        cap.wait_msg("ready")
        started = time.monotonic()
        cap.send("START")
        cap.wait_msg("capture_started", 15)
        self.assertLess(time.monotonic() - started, 10, "a refused connection is no hang")
        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)
        # The format line comes before the engine's start and shows what could be read.
        lines = [(t, m.split(":")[0] if t != "status" else m) for t, m in status_lines(cap)
                 if not m.startswith("mic_format: ")]
        self.assertEqual(lines, [("status", "ready"), ("warn", "system_audio_start_failed"),
                                 ("error", "Mic start failed"), ("status", "capture_started"),
                                 ("status", "capture_stopped"), ("status", "quitting")])
        for t, msg in status_lines(cap):
            if t in ("warn", "error"):
                self.assertRegex(msg, r": \S", "the server's description follows")
        self.assertEqual(cap.pcm(), b"")
        self.assertFalse(os.path.exists(os.path.join(runtime, "pulse")), "no server spawned")


if __name__ == "__main__":
    unittest.main()
