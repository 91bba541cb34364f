"""Drives the built mivex-audio-capture through its standard streams.

Two reader threads timestamp what arrives: status lines on stderr (parsed
JSON) and PCM bytes on stdout. Every stderr line must be one JSON object:
finish() fails the test on any other.
"""

import json
import os
import subprocess
import threading
import time


class CaptureProcess:
    """The test thread calls everything; the readers only append under lock_."""

    def __init__(self, binary, env=None):
        self.proc = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env or dict(os.environ))
        self.lock_ = threading.Condition()
        self.lines_ = []  # GUARDED_BY(lock_): (time, dict or {"raw": text})
        self.pcm_ = bytearray()  # GUARDED_BY(lock_)
        self.chunks_ = []  # GUARDED_BY(lock_): (time, offset of the chunk's first byte)
        self.reading_ = threading.Event()  # cleared while the host "stalls" on stdout
        self.reading_.set()
        self.reading_stderr_ = threading.Event()  # the same for stderr
        self.reading_stderr_.set()
        self.readers = [threading.Thread(target=self._read_stderr, daemon=True),
                        threading.Thread(target=self._read_stdout, daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read_stderr(self):
        while self.reading_stderr_.wait() and (raw := self.proc.stderr.readline()):
            now = time.monotonic()
            text = raw.decode("utf-8", "replace").rstrip("\n")
            try:
                line = json.loads(text)
            except ValueError:
                line = None
            if not isinstance(line, dict):
                line = {"raw": text}
            with self.lock_:
                self.lines_.append((now, line))
                self.lock_.notify_all()

    def _read_stdout(self):
        while True:
            self.reading_.wait()
            data = self.proc.stdout.read1(65536)
            if not data:
                return
            now = time.monotonic()
            with self.lock_:
                self.chunks_.append((now, len(self.pcm_)))
                self.pcm_.extend(data)
                self.lock_.notify_all()

    def pause_stdout(self):
        """Stops reading standard output, as a host that stalls; the pipe fills."""
        self.reading_.clear()

    def resume_stdout(self):
        self.reading_.set()

    def pause_stderr(self):
        """Stops reading standard error (after the line being read)."""
        self.reading_stderr_.clear()

    def resume_stderr(self):
        self.reading_stderr_.set()

    def send(self, command):
        self.proc.stdin.write((command + "\n").encode())
        self.proc.stdin.flush()

    def close_stdin(self):
        self.proc.stdin.close()

    def wait_for(self, predicate, timeout, what):
        """Waits for the first line (after none seen so far) that satisfies predicate."""
        deadline = time.monotonic() + timeout
        with self.lock_:
            while True:
                for when, line in self.lines_:
                    if predicate(line):
                        return when, line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {what} within {timeout} s; lines: {self.messages()}")
                self.lock_.wait(left)

    def wait_msg(self, msg, timeout=10.0):
        return self.wait_for(lambda line: line.get("msg") == msg, timeout, repr(msg))

    def wait_pcm(self, nbytes, timeout):
        deadline = time.monotonic() + timeout
        with self.lock_:
            while len(self.pcm_) < nbytes:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"{len(self.pcm_)} PCM bytes within {timeout} s, "
                                         f"expected {nbytes}")
                self.lock_.wait(left)

    def lines(self):
        with self.lock_:
            return [line for _, line in self.lines_]

    def timed_lines(self):
        with self.lock_:
            return list(self.lines_)

    def messages(self):
        """(type, msg) of every status line, in order; levels lines left out."""
        return [(line.get("type"), line.get("msg")) for line in self.lines() if "msg" in line]

    def levels(self):
        return [line for line in self.lines() if line.get("type") == "levels"]

    def pcm(self):
        with self.lock_:
            return bytes(self.pcm_)

    def chunks(self):
        with self.lock_:
            return list(self.chunks_)

    def quit(self, timeout=10.0):
        """QUIT, then the exit status."""
        self.send("QUIT")
        return self.finish(timeout)

    def finish(self, timeout=10.0):
        """The exit status; fails when a line on standard error was not one JSON object."""
        self.resume_stdout()
        self.resume_stderr()
        try:
            status = self.proc.wait(timeout)
        finally:
            self.kill()
        for reader in self.readers:
            reader.join(timeout)
        not_json = [line["raw"] for line in self.lines() if "raw" in line]
        if not_json:
            raise AssertionError(f"stderr lines that are not JSON objects: {not_json[:5]}")
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if not stream.closed:
                try:
                    stream.close()
                except BrokenPipeError:
                    pass
        return status

    def kill(self):
        self.resume_stdout()
        self.resume_stderr()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
