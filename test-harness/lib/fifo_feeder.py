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
                 click_log=None, rate_offset_ppm=0.0):
        self.signal = signal
        # Frames per second of wall time: the source's clock as the pipe source sees it.
        self.pace = signal.rate * (1.0 + rate_offset_ppm * 1e-6)
        self.channels = channels
        self.chunk_frames = signal.rate * chunk_ms // 1000
        self.chunk_seconds = self.chunk_frames / signal.rate
        frame_bytes = 4 * channels
        self.max_backlog = max(1, signal.rate * max_backlog_ms // 1000) * frame_bytes
        self.click_log = click_log
        self.chunk_bytes = self.chunk_frames * frame_bytes
        self.dropped = 0
        self.written = 0
        self.path = path
        self.fd = self._open()
        if self.fd is None:
            raise OSError(f"no reader on {path}")

    def _open(self):
        # O_RDWR would keep the FIFO alive without a reader and hide a dead server.
        try:
            fd = os.open(self.path, os.O_WRONLY | os.O_NONBLOCK)
        except OSError:  # ENXIO: the server has not opened its end (yet, or again)
            return None
        pipe_size = fcntl.fcntl(fd, _F_GETPIPE_SZ)
        self.max_backlog = min(self.max_backlog, pipe_size - self.chunk_bytes)
        return fd

    def run(self, seconds):
        """Feeds seconds of signal (None: until killed); rides out restarts of the server."""
        total = None if seconds is None else int(seconds * self.signal.rate)
        index = 0
        start = time.monotonic()
        while total is None or index < total:
            count = self.chunk_frames if total is None else min(self.chunk_frames, total - index)
            data = signals.interleave(self.signal.block(index, count), self.channels)
            self._write(data, index)
            index += count
            delay = start + index / self.pace - time.monotonic()
            if delay > 0:
                time.sleep(delay)

    def _write(self, data, index):
        if self.fd is None:
            self.fd = self._open()
        try:
            backlog = pipe_backlog(self.fd) if self.fd is not None else 0
            if self.fd is None or backlog + len(data) > self.max_backlog:
                self._reopen_if_replaced()
                self.dropped += 1
                return
            # Taken before the write: a reader may have the data before write() returns.
            sent_at = time.monotonic()
            os.write(self.fd, data)
        except BrokenPipeError:
            self.close()
            self.dropped += 1
            return
        except BlockingIOError:
            self.dropped += 1
            return
        self.written += 1
        click = self.signal.click_number(index)
        if self.click_log and click is not None:
            # What waits ahead of the click in the FIFO, in seconds of audio.
            queued = backlog / (4 * self.channels * self.signal.rate)
            self.click_log.write(f"{click} {sent_at:.6f} {queued:.6f}\n")
            self.click_log.flush()

    def _reopen_if_replaced(self):
        # A restarted server makes a new FIFO; the old one only fills up.
        try:
            replaced = self.fd is not None and os.stat(self.path).st_ino != os.fstat(self.fd).st_ino
        except FileNotFoundError:
            replaced = True
        if replaced:
            self.close()

    def close(self):
        if self.fd is not None:
            os.close(self.fd)
            self.fd = None
