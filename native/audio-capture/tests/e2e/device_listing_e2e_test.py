#!/usr/bin/python3
"""--list-devices names what the private server holds, one JSON line each.

Run under test-harness/with-audio-server; the binary's path comes in MIVEX_AUDIO_BIN.
"""

import json
import os
import subprocess
import unittest


class DeviceListingTest(unittest.TestCase):

    def list_devices(self, **env):
        done = subprocess.run([os.environ["MIVEX_AUDIO_BIN"], "--list-devices"],
                              capture_output=True, text=True, timeout=20,
                              env={**os.environ, **env})
        return done.returncode, done.stdout, done.stderr

    def test_the_harness_devices_are_listed_with_their_defaults(self):
        status, out, err = self.list_devices()
        self.assertEqual(status, 0, err)
        devices = {(d["kind"], d["name"]): d for d in map(json.loads, out.splitlines())}
        mic = devices[("source", "mic")]
        speakers = devices[("sink", "speakers")]
        monitor = devices[("source", "speakers.monitor")]
        self.assertTrue(mic["default"] and not mic["monitor"])
        self.assertEqual((mic["rate"], mic["channels"]), (48000, 1))
        self.assertTrue(speakers["default"] and not speakers["monitor"])
        self.assertTrue(monitor["monitor"] and not monitor["default"])
        for device in devices.values():
            self.assertIsInstance(device["description"], str)

    def test_no_server_fails_with_where_it_looked(self):
        status, out, err = self.list_devices(PULSE_SERVER="unix:/nonexistent/native")
        self.assertEqual((status, out), (1, ""))
        self.assertIn("unix:/nonexistent/native", err)
        self.assertIn("PulseAudio or PipeWire must be running", err)


if __name__ == "__main__":
    unittest.main()
