"""What bench/live measures of a client: CPU per thread from schedstat, resident
memory, and the latency of each coded click from its write into the microphone FIFO
to its arrival on the client's standard output."""

import bisect
import dataclasses
import os
import statistics
import threading
import time

import analysis

RATE = 16000
CLICK_CODES = 7  # click j has amplitude 0.3 + 0.1 * (j % 7): no mix-up below 3.5 s


def status_kib(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def tasks(pid):
    """{thread id: (name, CPU seconds, voluntary context switches)} of a process, from
    schedstat (nanoseconds on a CPU) rather than the tick-based stat."""
    found = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                cpu = int(f.read().split()[0]) / 1e9
            switches = status_kib(f"{pid}/task/{tid}", "voluntary_ctxt_switches")
        except (FileNotFoundError, ProcessLookupError):
            continue
        found[tid] = (name, cpu, switches)
    return found


def thread_stats(pid, before=None):
    """{thread name: (CPU seconds, voluntary context switches)} of a process since the
    tasks() snapshot given; threads started since count from zero."""
    before = before or {}
    stats = {}
    for tid, (name, cpu, switches) in tasks(pid).items():
        _, cpu0, switches0 = before.get(tid, (name, 0.0, 0))
        old_cpu, old_switches = stats.get(name, (0.0, 0))
        stats[name] = (old_cpu + cpu - cpu0, old_switches + switches - switches0)
    return stats


def total_cpu(threads):
    return sum(cpu for cpu, _ in threads.values())


@dataclasses.dataclass
class Result:
    client_cpu: float = 0.0
    server_cpu: float = 0.0
    peak_rss_kib: int = 0
    rss_kib: list = dataclasses.field(default_factory=list)  # once a second
    latencies: list = dataclasses.field(default_factory=list)  # (total, past the FIFO)
    first_byte: float = float("nan")
    threads: dict = dataclasses.field(default_factory=dict)


class StreamReader:
    """Timestamps the bytes of a client's stdout; runs on its own thread."""

    def __init__(self, stream):
        self.stream = stream
        self.lock = threading.Lock()
        self.data = bytearray()  # GUARDED_BY(lock)
        self.chunks = []  # GUARDED_BY(lock): (time, offset)
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            block = self.stream.read1(65536)
            if not block:
                return
            now = time.monotonic()
            with self.lock:
                self.chunks.append((now, len(self.data)))
                self.data.extend(block)

    def snapshot(self):
        with self.lock:
            return bytes(self.data), list(self.chunks)


def click_latencies(pcm, chunks, click_writes, started):
    """Latency of every click written after started and found in the stream,
    matched to its write by its code. Clicks that waited in the FIFO while
    nobody read it are left out."""
    samples = analysis.from_s16le(pcm)
    offsets = [offset for _, offset in chunks]
    latencies = []
    for onset in analysis.click_onsets(samples, RATE, threshold=0.2, refractory=0.25):
        plateau = sorted(abs(s) for s in samples[onset + 8:onset + 56])
        if not plateau:
            continue
        code = round((statistics.median(plateau) - 0.3) / 0.1) % CLICK_CODES
        arrival = chunks[bisect.bisect_right(offsets, 2 * onset) - 1][0]
        written = [(t, q) for j, t, q in click_writes if j % CLICK_CODES == code and t <= arrival]
        if written and written[-1][0] >= started:
            sent, queued = written[-1]
            latencies.append((arrival - sent, arrival - sent - queued))
    return latencies


def read_click_log(path):
    """(click number, time written, seconds queued ahead of it) from the feeder's log."""
    with open(path) as f:
        return [(int(n), float(t), float(q)) for n, t, q in (line.split() for line in f if line.strip())]
