"""Writes a signal into a pipe source's FIFO, paced in real time.

PulseAudio's pipe source has no clock: it passes on whatever arrives, so the
writer sets the pace. PipeWire's is clocked by its graph and stops reading
while nobody captures, which would block a writer for good; so the feeder
never blocks: a chunk that does not fit under the backlog limit is dropped.
"""

import fcntl
import os
import struct
import termios
import time

import signals

_F_GETPIPE_SZ = 1032


def pipe_backlog(fd):
    """Bytes written into the pipe and not read yet."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0\0\0\0"))[0]


class FifoFeeder:
    """Runs on the calling thread; one feeder per FIFO."""

    def __init__(self, path, signal, channels, chunk_ms=20, max_backlog_ms=200,
                 click_log=None):
        self.signal = signal
        self.channels = channels
        self.chunk_frames = signal.rate * chunk_ms // 1000
        self.chunk_seconds = self.chunk_frames / signal.rate
        frame_bytes = 4 * channels
        self.max_backlog = max(1, signal.rate * max_backlog_ms // 1000) * frame_bytes
        self.click_log = click_log
        self.dropped = 0
        self.written = 0
        # O_RDWR would keep the FIFO alive without a reader and hide a dead server.
        self.fd = os.open(path, os.O_WRONLY | os.O_NONBLOCK)
        pipe_size = fcntl.fcntl(self.fd, _F_GETPIPE_SZ)
        self.max_backlog = min(self.max_backlog, pipe_size - self.chunk_frames * frame_bytes)

    def run(self, seconds):
        """Feeds for seconds (None: until the reader goes away)."""
        total = None if seconds is None else int(seconds * self.signal.rate)
        index = 0
        start = time.monotonic()
        while total is None or index < total:
            count = self.chunk_frames if total is None else min(self.chunk_frames, total - index)
            data = signals.interleave(self.signal.block(index, count), self.channels)
            if not self._write(data, index):
                return
            index += count
            delay = start + index / self.signal.rate - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def _write(self, data, index):
        try:
            if pipe_backlog(self.fd) + len(data) > self.max_backlog:
                self.dropped += 1
                return True
            os.write(self.fd, data)
        except BrokenPipeError:
            return False
        except BlockingIOError:
            self.dropped += 1
            return True
        self.written += 1
        if self.click_log and self.signal.is_click_start(index):
            self.click_log.write(f"{time.monotonic():.6f}\n")
            self.click_log.flush()
        return True

    def close(self):
        os.close(self.fd)
