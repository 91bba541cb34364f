"""A second recording of a server's device beside the tool's, taken with parec.

It shows what the server itself delivered: a hole that is in the control too, or
audio that the server's clock fell short of wall time by, is the server's (a
starved graph or player on a loaded machine), and a test holds the tool only to
what it adds to that.
"""

import subprocess
import threading
import time

import analysis
import processes

RATE = 16000


class ControlCapture:
    """parec of device as 16 kHz mono s16le; a reader thread timestamps each chunk."""

    def __init__(self, env, device):
        self.device = device
        self.proc = subprocess.Popen(
            ["parec", f"--device={device}", "--raw", "--format=s16le", f"--rate={RATE}",
             "--channels=1", "--latency-msec=20"],
            stdout=subprocess.PIPE, env=env, preexec_fn=processes.die_with_parent)
        self.lock_ = threading.Lock()
        self.data_ = bytearray()  # GUARDED_BY(lock_)
        self.chunks_ = []  # GUARDED_BY(lock_): (time, bytes received up to and with it)
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        while data := self.proc.stdout.read1(65536):
            now = time.monotonic()
            with self.lock_:
                self.data_.extend(data)
                self.chunks_.append((now, len(self.data_)))

    def wait_started(self, timeout=10.0):
        """Returns once audio arrives: the control covers what follows."""
        processes.wait_until(lambda: self.chunks(), timeout,
                             f"the first audio of the control capture of {self.device}")

    def stop(self):
        processes.stop(self.proc, group=False)
        self.reader.join(5.0)

    def chunks(self):
        with self.lock_:
            return list(self.chunks_)

    def samples(self):
        with self.lock_:
            return analysis.from_s16le(bytes(self.data_))

    def shortfall(self, start, end):
        """Seconds by which the audio the server delivered between start and end falls
        short of the wall time between them (0 when it kept time)."""
        inside = [c for c in self.chunks() if start <= c[0] <= end]
        if len(inside) < 2:
            raise AssertionError(f"the control capture of {self.device} got no audio "
                                 f"between {start:.2f} and {end:.2f}")
        (t0, b0), (t1, b1) = inside[0], inside[-1]
        return max(0.0, (t1 - t0) - (b1 - b0) / 2 / RATE)
