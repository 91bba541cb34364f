#!/usr/bin/python3
"""The dictation example end to end: a private Xvfb for the keys tool (X11
source), a LibriVox clip fed as the microphone of the private audio server
between two double taps of Alt pressed with xdotool (or, with --hold, while Alt
is held), and the recogniser's text compared with the clip's reference
transcript. Ctrl-C then ends the example and its children.

Runs under test-harness/with-audio-server pulseaudio; the tools' paths come in
MIVEX_AUDIO_BIN and MIVEX_KEYS_BIN."""

import collections
import os
import queue
import signal
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
HARNESS = os.path.join(ROOT, "test-harness")
CLIPS = "/usr/share/pocketsphinx/test/data/librivox"
CLIP = "sense_and_sensibility_01_austen_64kb-0870"
ALT_L = "64"  # X key code


def reference_words():
    with open(os.path.join(CLIPS, "transcription")) as f:
        for line in f:
            if line.rstrip().endswith(f"({CLIP})"):
                return [w for w in line.split() if w not in ("<s>", "</s>") and "(" not in w]
    raise AssertionError(f"no transcript of {CLIP}")


def shared_words(reference, heard):
    """How many words of the reference the text holds, each counted at most as often."""
    return sum((collections.Counter(reference) & collections.Counter(heard)).values())


def children_of(pid):
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if int(fields[1]) == pid:
            found.append(int(entry))
    return found


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


class DictateBase(unittest.TestCase):
    ARGS = []  # more arguments of dictate.py

    def setUp(self):
        started = subprocess.run([os.path.join(HARNESS, "x11", "start-xvfb")], check=True,
                                 capture_output=True, text=True).stdout.split()
        self.display, xvfb = started
        self.addCleanup(subprocess.run, [os.path.join(HARNESS, "x11", "stop-xvfb"), xvfb])
        self.tmp = tempfile.mkdtemp(prefix="mivex-dictate-test-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        # The clip at the microphone's rate, with a little silence after it.
        self.clip = os.path.join(self.tmp, "clip.wav")
        subprocess.run(["sox", os.path.join(CLIPS, CLIP + ".wav"), "-r",
                        os.environ["MIVEX_MIC_RATE"], "-c", "1", "-b", "16", self.clip,
                        "pad", "0", "0.5"], check=True)
        self.clip_seconds = float(subprocess.run(["soxi", "-D", self.clip], check=True,
                                                 capture_output=True, text=True).stdout)
        env = dict(os.environ, DISPLAY=self.display, MIVEX_KEYS_SOURCE="x11")
        self.dictate = subprocess.Popen(
            [os.path.join(ROOT, "examples", "dictate.py"), "--audio-capture",
             os.environ["MIVEX_AUDIO_BIN"], "--keys", os.environ["MIVEX_KEYS_BIN"], *self.ARGS],
            stdout=subprocess.PIPE, text=True, env=env)
        self.addCleanup(self.dictate.stdout.close)
        self.addCleanup(self.dictate.kill)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self.read_lines, daemon=True).start()

    def read_lines(self):
        for line in self.dictate.stdout:
            self.lines.put(line.rstrip("\n"))

    def wait_for(self, prefix, seconds):
        deadline = time.monotonic() + seconds
        while True:
            try:
                line = self.lines.get(timeout=max(0, deadline - time.monotonic()))
            except queue.Empty:
                self.fail(f"no line starting '{prefix}' within {seconds} s; seen: {self.seen}")
            self.seen.append(line)
            if line.startswith(prefix):
                return line

    def press(self, *steps):
        subprocess.run([os.path.join(HARNESS, "x11", "press-keys"), self.display, *steps],
                       check=True)

    def speak_between(self, start, stop):
        """Feeds the clip between the two key gestures; checks what was heard and that
        Ctrl-C ends the example and its children."""
        self.wait_for("ready:", 15)
        self.press(*start)
        self.wait_for("recording:", 15)
        subprocess.run([os.path.join(HARNESS, "feed-mic"), "--wav", self.clip, "--seconds",
                        str(self.clip_seconds)], check=True)
        self.press(*stop)
        heard = self.wait_for("heard", 60).split(":", 1)[-1].split()
        reference = reference_words()
        print(f"\nheard {shared_words(reference, heard)} of {len(reference)} words: "
              f"{' '.join(heard)}", file=sys.stderr)
        self.assertGreaterEqual(2 * shared_words(reference, heard), len(reference),
                                f"heard {heard}")

        tools = children_of(self.dictate.pid)
        self.assertEqual(len(tools), 2, "the two tools run as children")
        self.dictate.send_signal(signal.SIGINT)
        self.assertEqual(self.dictate.wait(15), 0)
        self.assertEqual([pid for pid in tools if alive(pid)], [], "children left behind")


DOUBLE_TAP_ALT = ["keydown", ALT_L, "keyup", ALT_L, "keydown", ALT_L, "keyup", ALT_L]


class DictateTest(DictateBase):
    def test_speech_between_two_double_taps_is_recognised_and_ctrl_c_ends_all(self):
        self.speak_between(DOUBLE_TAP_ALT, DOUBLE_TAP_ALT)


class DictateHoldTest(DictateBase):
    ARGS = ["--hold"]

    def test_speech_while_alt_is_held_is_recognised_and_ctrl_c_ends_all(self):
        self.speak_between(["keydown", ALT_L], ["keyup", ALT_L])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
