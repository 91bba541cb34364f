#!/usr/bin/python3
"""Dictation with the two mivex tools: a host in one file, standard library only.

usage: dictate.py [--audio-capture PATH] [--keys PATH] [--recogniser auto|none]
                  [--keep DIR] [--hold]

A double tap of Alt starts capture, the next one stops it; with --hold, capture
runs while Alt is held alone (a key pressed with it cancels). While capturing, a
level meter runs on the terminal; on each stop the utterance goes to
pocketsphinx_continuous (when installed) and the text it heard is printed as
"heard: ...". Ctrl-C ends it and its children.

One selector loop reads every pipe (the audio tool's PCM and status lines, the
keys tool's lines, the recogniser's text) only when it is ready, so no pipe can
stall another.
"""

import argparse
import array
import collections
import json
import math
import os
import selectors
import shutil
import signal
import subprocess
import sys
import tempfile
import wave

RATE = 16000  # the audio tool's PCM: mono, signed 16-bit little-endian
METER_SECONDS = 0.1


def find_tool(name, given):
    if given:
        return given
    built = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build", "bin", name)
    return shutil.which(name) or os.path.normpath(built)


def meter(rms, width=30):
    """A bar over -60 … 0 dB of full scale."""
    db = 20 * math.log10(max(rms, 1e-6))
    filled = max(0, min(width, int(round((db + 60) / 60 * width))))
    return f"[{'#' * filled}{'.' * (width - filled)}] {db:6.1f} dB"


def rms16(pcm):
    samples = array.array("h")
    samples.frombytes(pcm[: len(pcm) // 2 * 2])
    if sys.byteorder == "big":
        samples.byteswap()
    if not samples:
        return 0.0
    return math.sqrt(sum(s * s for s in samples) / len(samples)) / 32767


class LineBuffer:
    """Splits bytes read from a pipe into complete lines."""

    def __init__(self):
        self.pending = b""

    def feed(self, data):
        self.pending += data
        *lines, self.pending = self.pending.split(b"\n")
        return [line.decode("utf-8", "replace") for line in lines]


class Dictation:
    def __init__(self, args):
        self.args = args
        self.out = sys.stdout
        self.tty = self.out.isatty()
        self.selector = selectors.DefaultSelector()
        self.workdir = args.keep or tempfile.mkdtemp(prefix="mivex-dictate-")
        self.recogniser = None
        if args.recogniser == "auto":
            self.recogniser = shutil.which("pocketsphinx_continuous")
        self.capturing = False
        # The PCM read and not yet handed to an utterance, from stream offset pcm_start.
        # capture_started says where on the stream a capture begins (pcm_offset) and
        # capture_stopped how many bytes it has (pcm_bytes): an utterance is complete
        # once the stream has been read that far, however late its bytes come.
        self.pcm = bytearray()
        self.pcm_start = 0
        self.begin = 0  # the running capture's pcm_offset
        self.stopped = collections.deque()  # (begin, end, discard) of stopped captures
        self.discards = collections.deque()  # per STOP sent: whether it was a cancel
        self.meter_pcm = bytearray()
        self.count = 0
        self.recognitions = {}  # recogniser process -> (number, text bytes)
        self.audio = self.keys = None
        self.running = True
        self.gesture = "hold Alt" if args.hold else "double tap Alt"

    # --- children -----------------------------------------------------------

    def start_tools(self):
        # Own sessions: Ctrl-C reaches only us, and we stop the tools in order.
        pipes = dict(stdin=subprocess.PIPE, stdout=subprocess.PIPE, start_new_session=True)
        try:
            self.audio = subprocess.Popen([self.args.audio_capture], stderr=subprocess.PIPE,
                                          **pipes)
            trigger = "hold" if self.args.hold else "double"
            self.keys = subprocess.Popen([self.args.keys], **pipes,
                                         env=dict(os.environ, MIVEX_KEYS_TRIGGER=trigger))
        except OSError as error:
            sys.exit(f"dictate: cannot start {error.filename}: {error.strerror}")
        self.watch(self.audio.stdout, self.on_pcm)
        self.watch(self.audio.stderr, self.on_audio_lines, LineBuffer())
        self.watch(self.keys.stdout, self.on_keys_lines, LineBuffer())

    def watch(self, pipe, handler, lines=None):
        os.set_blocking(pipe.fileno(), False)
        self.selector.register(pipe, selectors.EVENT_READ, (handler, lines))

    def send(self, command):
        try:
            self.audio.stdin.write(command.encode() + b"\n")
            self.audio.stdin.flush()
        except BrokenPipeError:
            self.fail("the audio tool has ended")

    def stop_children(self):
        for tool in (self.audio, self.keys):
            if tool and tool.poll() is None:
                try:
                    tool.stdin.close()  # the end of input ends both tools
                except BrokenPipeError:
                    pass
        for child in self.recognitions:
            child.terminate()
        for child in [self.audio, self.keys, *self.recognitions]:
            if child is None:
                continue
            try:
                child.wait(5)
            except subprocess.TimeoutExpired:
                child.kill()
                child.wait()

    # --- events -------------------------------------------------------------

    def on_pcm(self, data, _):
        self.pcm += data
        self.meter_pcm += data
        step = int(RATE * METER_SECONDS) * 2
        while len(self.meter_pcm) >= step:
            if self.capturing:
                self.show_meter(rms16(self.meter_pcm[:step]))
            del self.meter_pcm[:step]
        self.finish_utterances()

    def on_audio_lines(self, lines, _):
        for text in lines:
            try:
                line = json.loads(text)
            except ValueError:
                continue
            kind, msg = line.get("type"), line.get("msg", "")
            if msg == "capture_started":
                self.begin = line["pcm_offset"]
                self.say("recording: release Alt to stop" if self.args.hold
                         else "recording: double tap Alt to stop")
            elif msg == "capture_stopped":
                discard = self.discards.popleft() if self.discards else False
                self.stopped.append((self.begin, self.begin + line["pcm_bytes"], discard))
                self.finish_utterances()
            elif kind in ("warn", "error"):
                self.say(f"audio {kind}: {msg}")

    def on_keys_lines(self, lines, _):
        for text in lines:
            try:
                line = json.loads(text)
            except ValueError:
                continue
            kind = line.get("type")
            if kind == "error":
                self.fail(f"the keys tool cannot listen: {line.get('message', '')}")
            elif kind == "ready":
                self.say(f"ready: {self.gesture} to start recording")
            elif line.get("key") != "option":
                continue
            elif kind == "double" and not self.args.hold:
                self.toggle()
            elif kind == "hold" and self.args.hold:
                self.on_hold(line.get("state"))

    def on_hold(self, state):
        # Talk while held: down starts, up stops, cancel (a chord such as Alt+Tab) drops it.
        if state == "down" and not self.capturing:
            self.toggle()
        elif state in ("up", "cancel") and self.capturing:
            self.toggle(discard=state == "cancel")

    def toggle(self, discard=False):
        if not self.capturing:
            self.meter_pcm.clear()
            self.capturing = True
            self.send("START")
        else:
            self.capturing = False
            self.discards.append(discard)
            self.send("STOP")

    def finish_utterances(self):
        """Hands on every stopped capture whose last byte has been read."""
        while self.stopped and self.pcm_start + len(self.pcm) >= self.stopped[0][1]:
            begin, end, discard = self.stopped.popleft()
            pcm = bytes(self.pcm[begin - self.pcm_start:end - self.pcm_start])
            del self.pcm[:end - self.pcm_start]
            self.pcm_start = end
            if discard:
                self.say("cancelled: a key was pressed with Alt")
            else:
                self.finish_utterance(pcm)

    def finish_utterance(self, pcm):
        self.count += 1
        path = os.path.join(self.workdir, f"utterance-{self.count}.wav")
        with wave.open(path, "wb") as wav:
            wav.setnchannels(1)
            wav.setsampwidth(2)
            wav.setframerate(RATE)
            wav.writeframes(pcm)
        seconds = len(pcm) / 2 / RATE
        if not self.recogniser:
            wanted = self.args.recogniser == "auto"
            self.say(f"saved {path} ({seconds:.1f} s)" +
                     ("; install pocketsphinx for text" if wanted else ""))
            return
        self.say(f"recognising {seconds:.1f} s ...")
        child = subprocess.Popen([self.recogniser, "-infile", path, "-logfn", os.devnull],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                 start_new_session=True)
        self.recognitions[child] = (self.count, bytearray())
        self.watch(child.stdout, self.on_recognised, child)

    def on_recognised(self, data, child):
        self.recognitions[child][1].extend(data)

    def recognition_done(self, child):
        child.wait()
        number, text = self.recognitions.pop(child)
        words = " ".join(text.decode("utf-8", "replace").split())
        self.say(f"heard: {words}" if words else f"heard nothing in utterance {number}")

    # --- output -------------------------------------------------------------

    def show_meter(self, rms):
        if self.tty:
            self.out.write(f"\r  level {meter(rms)} ")
            self.out.flush()

    def say(self, text):
        self.out.write(("\r\033[K" if self.tty else "") + text + "\n")
        self.out.flush()

    def fail(self, reason):
        self.say(f"dictate: {reason}")
        self.running = False

    # --- the loop -----------------------------------------------------------

    def run(self):
        self.start_tools()
        while self.running:
            for key, _ in self.selector.select():
                handler, state = key.data
                data = os.read(key.fileobj.fileno(), 65536)
                if data:
                    handler(state.feed(data) if isinstance(state, LineBuffer) else data, state)
                    continue
                self.selector.unregister(key.fileobj)
                if handler == self.on_recognised:
                    self.recognition_done(state)
                elif handler != self.on_pcm:
                    self.fail("a tool has ended")
        return 1


def parse_args():
    parser = argparse.ArgumentParser(prog="dictate.py", description=__doc__.split("\n")[0])
    parser.add_argument("--audio-capture", help="mivex-audio-capture (default: PATH, then build/)")
    parser.add_argument("--keys", help="mivex-keys (default: PATH, then build/)")
    parser.add_argument("--recogniser", choices=("auto", "none"), default="auto",
                        help="none: no recognition, each utterance only saved as a WAV "
                             "file (see --keep)")
    parser.add_argument("--keep", metavar="DIR", help="keep the utterances' WAV files in DIR")
    parser.add_argument("--hold", action="store_true",
                        help="talk while Alt is held instead of between two double taps")
    args = parser.parse_args()
    args.audio_capture = find_tool("mivex-audio-capture", args.audio_capture)
    args.keys = find_tool("mivex-keys", args.keys)
    if args.keep:
        os.makedirs(args.keep, exist_ok=True)
    return args


def main():
    args = parse_args()
    # SIGTERM ends us the way Ctrl-C does.
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    dictation = Dictation(args)
    status = 0
    try:
        status = dictation.run()
    except KeyboardInterrupt:
        dictation.say("stopping")
    finally:
        dictation.stop_children()
        if not args.keep:
            shutil.rmtree(dictation.workdir, ignore_errors=True)
    return status


if __name__ == "__main__":
    sys.exit(main())
