#!/usr/bin/python3
"""How many threads the built tool runs in a capture with a recording, against a real
server (test-harness/with-audio-server), the binary's path in MIVEX_AUDIO_BIN.

Every thread of the tool's own has a name; threads that keep the process's name (a
sanitizer's, the resampler's warm-up at idle priority) are left out of the count.
"""

import os
import unittest

from capture_e2e_test import START_LINES, ServerTestCase

MOST_THREADS = 6  # the main thread and five named ones


def thread_names(pid):
    names = []
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as comm:
                names.append(comm.read().strip())
        except FileNotFoundError:  # a thread that ended meanwhile
            pass
    return names


class ThreadsTest(ServerTestCase):

    def test_a_capture_with_a_recording_runs_at_most_six_threads(self):
        cap = self.capture(MIVEX_RECORD_DIR=os.path.join(self.tmp, "rec"))
        self.feed_mic(seconds=60)
        cap.send("START")
        cap.wait_msg("capture_started", START_LINES)
        cap.wait_msg("first_audio", START_LINES)
        names = thread_names(cap.proc.pid)
        with open(f"/proc/{cap.proc.pid}/comm") as comm:
            own = comm.read().strip()
        named = sorted(name for name in names if name != own)
        # The count means something only while the capture records and delivers.
        self.assertIn("mivex-wav", named)
        self.assertIn("mivex-pulse", named)
        self.assertLessEqual(1 + len(named), MOST_THREADS, f"threads: {named}")
        cap.send("STOP")
        cap.wait_msg("capture_stopped", START_LINES)
        self.assertEqual(cap.quit(), 0)


if __name__ == "__main__":
    unittest.main()
