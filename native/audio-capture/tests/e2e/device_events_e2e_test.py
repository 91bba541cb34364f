#!/usr/bin/python3
"""Device changes on the private server are told as status lines while the tool runs.

Run under test-harness/with-audio-server; the binary's path comes in MIVEX_AUDIO_BIN.
Latencies are measured from the start of the pactl call that makes the change: an upper
bound, as the line may come before pactl returns.
"""

import itertools
import os
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "test-harness", "lib"))
import analysis  # noqa: E402
import audio_servers  # noqa: E402
from capture_e2e_test import MIC, RATE, START_LINES, ServerTestCase, tone_level  # noqa: E402
from capture_process import CaptureProcess  # noqa: E402

LINE_WAIT = 10.0  # seconds a line may take on a loaded machine before the test gives up
TOLD_WITHIN = 1.0  # seconds from the server's change to its line


def device_line(msg, kind, device):
    return lambda ln: (ln.get("msg"), ln.get("kind"), ln.get("device")) == (msg, kind, device)


class DeviceEventsTest(unittest.TestCase):

    def setUp(self):
        self.env = dict(os.environ)
        self.cap = CaptureProcess(self.env["MIVEX_AUDIO_BIN"], self.env)
        self.addCleanup(self.cap.kill)
        self.cap.wait_msg("ready")
        self.modules = []
        self.addCleanup(self._unload_modules)

    def _unload_modules(self):
        for module in self.modules:
            try:
                audio_servers.pactl(self.env, "unload-module", module)
            except RuntimeError:
                pass  # unloaded by the test itself

    def load_sink(self, name):
        module = audio_servers.pactl(self.env, "load-module", "module-null-sink",
                                     f"sink_name={name}",
                                     f"sink_properties=device.description={name}-desc").strip()
        self.modules.append(module)
        return module

    def told_after(self, change, msg, kind, device):
        """Seconds from the start of change() to the line that tells it."""
        changed_at = time.monotonic()
        change()
        told_at, line = self.cap.wait_for(device_line(msg, kind, device), LINE_WAIT,
                                          f"{msg} of {kind} {device}")
        self.assertEqual(line["type"], "status")
        print(f"{msg} {kind} {device}: {told_at - changed_at:.3f} s", file=sys.stderr)
        return told_at - changed_at, line

    def wait_until_listening(self):
        """The events connection comes up after ready: a sink loaded before it listens is
        learnt without a line, so probes are loaded until one is told."""
        deadline = time.monotonic() + LINE_WAIT
        for n in itertools.count():
            self.load_sink(f"probe{n}")
            try:
                self.cap.wait_for(device_line("device_added", "sink", f"probe{n}"), 1.0, "probe")
                return n
            except AssertionError:
                if time.monotonic() > deadline:
                    raise AssertionError(f"no device line within {LINE_WAIT} s of ready")

    def test_loading_unloading_and_a_new_default_are_each_told_once(self):
        probe = self.wait_until_listening()

        module = None

        def load():
            nonlocal module
            module = self.load_sink("extra")
        latency, line = self.told_after(load, "device_added", "sink", "extra")
        self.assertLess(latency, TOLD_WITHIN)
        self.assertEqual(line["description"], "extra-desc")

        latency, line = self.told_after(
            lambda: audio_servers.pactl(self.env, "set-default-sink", "extra"),
            "default_changed", "sink", "extra")
        self.assertLess(latency, TOLD_WITHIN)
        self.assertEqual(line["description"], "extra-desc")

        latency, line = self.told_after(
            lambda: audio_servers.pactl(self.env, "unload-module", module),
            "device_removed", "sink", "extra")
        self.assertLess(latency, TOLD_WITHIN)
        self.assertEqual(line["description"], "extra-desc")

        self.assertEqual(self.cap.quit(), 0)
        told = [(ln["msg"], ln["kind"], ln["device"]) for ln in self.cap.lines()
                if ln.get("msg") in ("device_added", "device_removed")]
        # One line per change, and a sink's monitor is no source of its own.
        self.assertEqual(told, [("device_added", "sink", f"probe{probe}"),
                                ("device_added", "sink", "extra"),
                                ("device_removed", "sink", "extra")])


class NamedDeviceReturnTest(ServerTestCase):

    def load_named_mic(self):
        return audio_servers.pactl(self.env, "load-module", "module-remap-source",
                                   f"master={audio_servers.MIC_SOURCE}",
                                   "source_name=named_mic").strip()

    def test_a_named_microphone_that_comes_back_is_taken_back(self):
        module = self.load_named_mic()
        self.feed_mic()
        cap = self.capture()
        cap.send("START mode=mic_only mic=named_mic")
        cap.wait_msg("capture_started", START_LINES)
        cap.wait_pcm(RATE * 2, 8)
        audio_servers.pactl(self.env, "unload-module", module)
        cap.wait_for(lambda ln: ln.get("msg", "").startswith("mic_lost: "), LINE_WAIT, "mic_lost")

        loaded_at = time.monotonic()
        module = self.load_named_mic()
        self.addCleanup(audio_servers.pactl, self.env, "unload-module", module)
        resumed_at, line = cap.wait_msg("mic_resumed", LINE_WAIT)
        print(f"mic_resumed: {resumed_at - loaded_at:.3f} s", file=sys.stderr)
        self.assertEqual(line["type"], "status")
        self.assertLess(resumed_at - loaded_at, TOLD_WITHIN)
        resumed_from = len(cap.pcm())
        cap.wait_pcm(resumed_from + RATE * 2 * 2, 10)
        after = analysis.from_s16le(cap.pcm()[resumed_from:])
        self.assertGreater(tone_level(after, MIC[0]), MIC[1] / 4, "the microphone's tone again")

        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)
        self.assertEqual(sum(1 for _, m in cap.messages() if m == "mic_resumed"), 1)


if __name__ == "__main__":
    unittest.main()
