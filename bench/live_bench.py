#!/usr/bin/python3
"""Live benchmark: mivex-audio-capture against parec, in one run on one private server.

Each round captures for the same time with (a) the tool in the default mode with
a recording, (a0) without one, (a1) in mic-only mode, (a2) the same with the linear
conversion (the band-limited filter's share), (b) parec of the microphone at
16 kHz mono s16le with --latency-msec equal to the tool's fragment and (c) parec with
its defaults; and, to tell the transport from the tool's own work, (d) two parecs that
receive the tool's two streams in the tool's formats, (d1) one parec receiving the
microphone's, and an idle pass with no client that gives the server's own base load.
Beside them, what a user would build instead: two 16 kHz parecs into sox -m (e) or
into a minimal mixer (f), and the tool with 40 ms fragments; the whole-system table
adds each client's server CPU above the idle pass of the same round to its own.
The microphone FIFO gets 20 ms chunks every 20 ms with a coded click every half
second; a quiet tone plays into the sink. Client CPU is the time on a CPU that the
kernel's schedstat gives each thread. With --mic-formats the whole run repeats on a
fresh server for each microphone format.
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test-harness", "lib"))
sys.path.insert(0, os.path.join(ROOT, "native", "audio-capture", "tests", "e2e"))
import audio_servers  # noqa: E402
import processes  # noqa: E402
from capture_process import CaptureProcess  # noqa: E402
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import whole_system  # noqa: E402
from live_measure import (CLICK_CODES, RATE, Result, StreamReader, click_latencies,  # noqa: E402
                          read_click_log, status_kib, tasks, thread_stats, total_cpu)

CLICK_EVERY = 0.5


class LiveBench:
    def __init__(self, args, server, tmp):
        self.args = args
        self.server = server
        self.tmp = tmp
        self.env = server.client_env()
        self.click_log = os.path.join(tmp, "clicks.log")

    def server_cpu(self):
        """The server's processes' time on a CPU, from schedstat like the clients'."""
        return sum(cpu for p in self.server.procs if p.poll() is None
                   for _, cpu, _ in tasks(p.pid).values())

    def run_client(self, kind):
        result = Result()
        if kind == "idle":
            server0 = self.server_cpu()
            time.sleep(self.args.seconds)
            result.server_cpu = self.server_cpu() - server0
            return result
        if kind in TOOL_MODES:
            return self._run_tool(result, kind)
        if kind in whole_system.PIPELINES:
            return self._run_pipeline(result, kind)
        server0 = self.server_cpu()
        started = time.monotonic()
        procs = [subprocess.Popen(["parec", "--raw", *argv], stdout=subprocess.PIPE, env=self.env)
                 for argv in self._parec_args(kind)]
        readers = [StreamReader(proc.stdout) for proc in procs]
        self._sample_rss(procs[0].pid, result)
        for number, proc in enumerate(procs):
            for name, stat in thread_stats(proc.pid).items():
                result.threads[f"{name}#{number + 1}" if len(procs) > 1 else name] = stat
        result.client_cpu = total_cpu(result.threads)
        result.peak_rss_kib = max(status_kib(proc.pid, "VmHWM") for proc in procs)
        result.server_cpu = self.server_cpu() - server0
        for proc, reader in zip(procs, readers):
            proc.terminate()
            proc.wait()
            reader.thread.join()
        if kind in ("parec-fragment", "parec-default"):  # clicks are looked for in 16 kHz s16le
            self._finish(result, readers[0].snapshot(), started)
        elif kind in ("parec-mic", "parec-native") and self.server.config.mic_rate % RATE == 0:
            config = self.server.config
            self._finish(result, whole_system.as_16k_s16(readers[0].snapshot(), config.mic_rate,
                                                         config.mic_channels), started)
        return result

    def _parec_args(self, kind):
        fragment = "--latency-msec=" + str(self.args.fragment_ms)
        mic = "--device=" + audio_servers.MIC_SOURCE
        s16 = ["--format=s16le", f"--rate={RATE}", "--channels=1"]
        if kind == "parec-fragment":
            return [[mic, *s16, fragment]]
        if kind == "parec-default":
            return [[mic, *s16]]
        # The tool's own streams, in the formats it asks for: the transport alone.
        config = self.server.config
        mic_native = [mic, "--format=float32le", f"--rate={config.mic_rate}",
                      f"--channels={config.mic_channels}", fragment]
        if kind == "parec-mic":
            return [mic_native]
        monitor = "--device=" + config.sinks[0] + ".monitor"
        return [mic_native,
                [monitor, "--format=float32le", "--rate=48000", "--channels=2", fragment]]

    def _run_pipeline(self, result, kind):
        server0 = self.server_cpu()
        started = time.monotonic()
        monitor = self.server.config.sinks[0] + ".monitor"
        procs = whole_system.spawn_pipeline(kind, self.env, self.tmp, audio_servers.MIC_SOURCE,
                                            monitor, self.args.fragment_ms, self.args.mixer_binary)
        reader = StreamReader(procs[-1].stdout)
        self._sample_rss(procs[-1].pid, result)
        for number, proc in enumerate(procs):
            for name, stat in thread_stats(proc.pid).items():
                result.threads[f"{name}#{number + 1}"] = stat
        result.client_cpu = total_cpu(result.threads)
        result.peak_rss_kib = max(status_kib(proc.pid, "VmHWM") for proc in procs)
        result.server_cpu = self.server_cpu() - server0
        for proc in procs:
            proc.terminate()
            proc.wait()
        reader.thread.join()
        self._finish(result, reader.snapshot(), started)
        return result

    def _run_tool(self, result, kind):
        env = dict(self.env, **TOOL_MODES[kind])
        if "MIVEX_RECORD_DIR" in env:
            env["MIVEX_RECORD_DIR"] = os.path.join(self.tmp, "rec")
        binary = self.args.other_binary if kind.endswith("-other") else self.args.binary
        cap = CaptureProcess(binary, env)
        cap.wait_msg("ready")
        tasks0, server0 = tasks(cap.proc.pid), self.server_cpu()
        started = time.monotonic()
        cap.send("START")
        self._sample_rss(cap.proc.pid, result)
        result.threads = thread_stats(cap.proc.pid, tasks0)
        result.client_cpu = total_cpu(result.threads)
        result.peak_rss_kib = status_kib(cap.proc.pid, "VmHWM")
        result.server_cpu = self.server_cpu() - server0
        cap.send("STOP")
        cap.wait_msg("capture_stopped", 10)
        cap.quit()
        self._finish(result, (cap.pcm(), cap.chunks()), started)
        return result

    def _sample_rss(self, pid, result):
        end = time.monotonic() + self.args.seconds
        while time.monotonic() < end:
            time.sleep(min(1.0, max(0.0, end - time.monotonic())))
            result.rss_kib.append(status_kib(pid, "VmRSS"))

    def _finish(self, result, stream, started):
        pcm, chunks = stream
        if chunks:
            result.first_byte = chunks[0][0] - started
        result.latencies = click_latencies(pcm, chunks, read_click_log(self.click_log), started)


CLIENTS = [("idle", "no client (server base load)"),
           ("mivex", "(a) mivex-audio-capture, recording"),
           ("mivex-plain", "(a0) mivex-audio-capture"),
           ("mivex-mic", "(a1) mivex-audio-capture, mic-only"),
           ("mivex-mic-linear", "(a2) mic-only, linear conversion"),
           ("parec-fragment", "(b) parec --latency-msec"),
           ("parec-default", "(c) parec, defaults"),
           ("parec-native", "(d) 2 parecs, the tool's formats"),
           ("parec-mic", "(d1) parec, the tool's mic format"),
           ("mivex-plain-20", "(a0') mivex-audio-capture, 20 ms fragments"),
           ("mivex-mic-20", "(a1') mic-only, 20 ms fragments"),
           *whole_system.PIPELINES.items(),
           ("mivex-plain-other", "(a0\") --other-binary, default mode")]

# The environment of each mode of the tool.
TOOL_MODES = {"mivex": {"MIVEX_RECORD_DIR": "rec"},
              "mivex-plain": {},
              "mivex-mic": {"MIVEX_AUDIO_MIC_ONLY": "1"},
              "mivex-mic-linear": {"MIVEX_AUDIO_MIC_ONLY": "1", "MIVEX_AUDIO_RESAMPLER": "linear"},
              "mivex-plain-20": {"MIVEX_AUDIO_FRAGMENT_MS": "20"},
              "mivex-mic-20": {"MIVEX_AUDIO_MIC_ONLY": "1", "MIVEX_AUDIO_FRAGMENT_MS": "20"},
              "mivex-plain-other": {}}

# Client CPU of each mode against the transport of its streams (the whole-system
# ratios in whole_system.py are the goals).
RATIOS = [("mivex-plain", "parec-native", "default mode over two parecs"),
          ("mivex", "parec-native", "with a recording over two parecs"),
          ("mivex-mic", "parec-mic", "mic-only over one parec")]


def percentile(values, q):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(q * len(ordered)))] if ordered else float("nan")


def measured(args):
    """The clients of this run: --clients (the idle pass always), the other binary's only
    when one is given."""
    wanted = set(args.clients.split(",")) | {"idle"} if args.clients else None
    return [(kind, label) for kind, label in CLIENTS
            if (wanted is None or kind in wanted)
            and (args.other_binary or not kind.endswith("-other"))]


def report(results, args, mic_format):
    print(f"\n{args.server}, microphone {mic_format[0]} Hz x {mic_format[1]}, {os.cpu_count()} cores, "
          f"{args.rounds} rounds of {args.seconds:.0f} s, fragment {args.fragment_ms} ms")
    header = (f"{'client':34} {'client CPU s':>12} {'server CPU s':>12} {'peak RSS MiB':>12} "
              f"{'lat med ms':>10} {'lat p95 ms':>10} {'past FIFO':>9} {'clicks':>6} "
              f"{'1st byte ms':>11}")
    print(header)
    summary = {}
    for kind, label in measured(args):
        rs = results[kind]
        lat = [total for r in rs for total, _ in r.latencies]
        past_fifo = [past for r in rs for _, past in r.latencies]
        row = {
            "client_cpu": statistics.median(r.client_cpu for r in rs),
            "server_cpu": statistics.median(r.server_cpu for r in rs),
            "rss": max(r.peak_rss_kib for r in rs) / 1024,
            "lat_med": statistics.median(lat) * 1000 if lat else float("nan"),
            "lat_p95": percentile(lat, 0.95) * 1000,
            "past_fifo": statistics.median(past_fifo) * 1000 if past_fifo else float("nan"),
            "clicks": len(lat),
            "first": statistics.median(r.first_byte for r in rs) * 1000,
        }
        summary[kind] = row
        print(f"{label:34} {row['client_cpu']:12.3f} {row['server_cpu']:12.3f} {row['rss']:12.1f} "
              f"{row['lat_med']:10.1f} {row['lat_p95']:10.1f} {row['past_fifo']:9.1f} {row['clicks']:6d} "
              f"{row['first']:11.1f}")
    print("\nmedian click latency past the FIFO, ms, round by round:")
    for kind, label in measured(args):
        medians = [statistics.median(past for _, past in r.latencies) * 1000
                   for r in results[kind] if r.latencies]
        if medians:
            print(f"  {label:40} " + " ".join(f"{m:5.1f}" for m in medians))
    print("\nclient CPU per thread, ms per second of capture (wake-ups per second), "
          "median over rounds:")
    for kind, label in measured(args):
        if kind == "idle":
            continue
        names = sorted({name for r in results[kind] for name in r.threads})
        cells = []
        for name in names:
            cpu = statistics.median(r.threads.get(name, (0, 0))[0] for r in results[kind])
            wakes = statistics.median(r.threads.get(name, (0, 0))[1] for r in results[kind])
            if cpu * 1000 / args.seconds >= 0.05 or wakes > 0:
                cells.append(f"{name} {cpu * 1000 / args.seconds:.2f} ({wakes / args.seconds:.0f}/s)")
        total = summary[kind]["client_cpu"] * 1000 / args.seconds
        print(f"  {label:40} {total:6.2f}  " + ", ".join(cells))
    rss = [r.rss_kib for r in results.get("mivex", []) if r.rss_kib]
    growth = max((r[-1] - r[min(4, len(r) - 1)]) for r in rss) if rss else 0
    if rss:
        print(f"(a) resident memory from the 5th second to the end: {growth:+d} KiB at most; "
              f"last round every 5 s: {' '.join(str(k) for k in rss[-1][4::5])} KiB")
    checks = whole_system.report(results, args, measured(args))
    if "mivex-plain" in summary:
        checks.append(whole_system.latency_goal(summary, args.server))
    for what, ok in checks:
        print(f"  {'holds' if ok else 'MISSED':6}  {what}")
    return summary, growth


def goals(summary, growth):
    if any(kind not in summary for kind, _ in CLIENTS[:9]):
        return  # a chosen few clients: the whole-system table only
    a, b, c, idle = (summary[k] for k in ("mivex", "parec-fragment", "parec-default", "idle"))
    checks = [
        ("median latency <= 40 ms", a["lat_med"] <= 40),
        ("median latency past the FIFO <= 40 ms", a["past_fifo"] <= 40),
        ("median latency within 10 ms of (b)", a["lat_med"] - b["lat_med"] <= 10),
        ("median latency past the FIFO within 10 ms of (b)", a["past_fifo"] - b["past_fifo"] <= 10),
        ("median latency below (c)", a["lat_med"] < c["lat_med"]),
        ("server CPU above idle <= 2x (b)'s",
         a["server_cpu"] - idle["server_cpu"] <= 2 * max(b["server_cpu"] - idle["server_cpu"], 0.01)),
        ("client CPU <= 1.2x (b)'s", a["client_cpu"] <= 1.2 * b["client_cpu"]),
        ("first PCM byte within 150 ms of START", a["first"] <= 150),
        ("resident memory flat (< 256 KiB growth)", growth < 256),
    ]
    print()
    for what, ok in checks:
        print(f"  {'holds' if ok else 'MISSED':6}  {what}")
    print(f"  (a) client CPU over (b): {a['client_cpu'] / max(b['client_cpu'], 1e-9):.2f}x")
    filtered, linear = (summary[k]["client_cpu"] for k in ("mivex-mic", "mivex-mic-linear"))
    print(f"  the band-limited filter's share of mic-only, (a1) - (a2): "
          f"{(filtered - linear) / max(filtered, 1e-9) * 100:.0f} %")
    for tool, reference, what in RATIOS:
        ratio = summary[tool]["client_cpu"] / max(summary[reference]["client_cpu"], 1e-9)
        print(f"          client CPU {what}: {ratio:.2f}x")


def format_goals(summaries, formats):
    """The tool's default mode at each microphone format against the first one."""
    if any("mivex-plain" not in summary for summary in summaries):
        return
    base = summaries[0]["mivex-plain"]["client_cpu"]
    print()
    for mic_format, summary in zip(formats[1:], summaries[1:]):
        ratio = summary["mivex-plain"]["client_cpu"] / max(base, 1e-9)
        print(f"  {'holds' if ratio <= 1.25 else 'MISSED':6}  client CPU with a microphone of "
              f"{mic_format[0]} Hz x {mic_format[1]} over {formats[0][0]} Hz x {formats[0][1]}: "
              f"{ratio:.2f}x, measured on separate servers (at most 1.25x)")


def parse_formats(text):
    """"48000x1,96000x2" as [(48000, 1), (96000, 2)]."""
    formats = []
    for item in text.split(","):
        rate, channels = item.split("x")
        formats.append((int(rate), int(channels)))
    return formats


def main():
    parser = argparse.ArgumentParser(prog="bench/live")
    parser.add_argument("--binary", default=os.path.join(ROOT, "build-live", "bin",
                                                         "mivex-audio-capture"))
    parser.add_argument("--server", choices=sorted(audio_servers.SERVERS), default="pulseaudio")
    parser.add_argument("--seconds", type=float, default=30)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--fragment-ms", type=int, default=20)
    parser.add_argument("--mixer-binary", default=os.path.join(ROOT, "build-live", "bin",
                                                               "pipe-mixer"))
    parser.add_argument("--other-binary", help="a second build of the tool, measured beside")
    parser.add_argument("--clients", help="only these clients (comma-separated kinds)")
    # What the FIFO may hold: it fills while nobody reads, and PipeWire's graph-clocked
    # pipe source never catches up on what is queued, so this adds to its latency (the
    # "past FIFO" column leaves it out). Below a chunk plus a graph cycle it drops audio.
    parser.add_argument("--fifo-backlog-ms", type=int, default=60)
    parser.add_argument("--mic-formats", type=parse_formats, default=[(48000, 1)],
                        help="microphone formats, one run each: RATExCHANNELS,...")
    args = parser.parse_args()
    summaries = []
    for mic_format in args.mic_formats:
        summary, growth = run_format(args, mic_format)
        goals(summary, growth)
        summaries.append(summary)
    if len(summaries) > 1:
        format_goals(summaries, args.mic_formats)
    return 0


def run_format(args, mic_format):
    config = audio_servers.ServerConfig(mic_rate=mic_format[0], mic_channels=mic_format[1])
    server = audio_servers.SERVERS[args.server](config)
    helpers = []
    results = {kind: [] for kind, _ in measured(args)}
    with tempfile.TemporaryDirectory(prefix="mivex-live-") as tmp:
        try:
            server.start()
            env = server.client_env()
            bench = LiveBench(args, server, tmp)
            clicks = [f"--click-amp-codes={CLICK_CODES}", "--click-ms", "4"]
            helpers.append(subprocess.Popen(
                [os.path.join(ROOT, "test-harness", "feed-mic"), "--click-every", str(CLICK_EVERY),
                 "--click-log", bench.click_log, "--chunk-ms", "20",
                 "--max-backlog-ms", str(args.fifo_backlog_ms), *clicks], env=env))
            helpers.append(subprocess.Popen(
                [os.path.join(ROOT, "test-harness", "play-tone"), "--tone", "1000:0.05",
                 "--seconds", str(args.rounds * len(results) * (args.seconds + 5) + 30)], env=env))
            time.sleep(1)
            for round_no in range(1, args.rounds + 1):
                for kind, label in measured(args):
                    print(f"round {round_no}: {label} ...", flush=True)
                    results[kind].append(bench.run_client(kind))
        finally:
            for helper in helpers:
                processes.stop(helper, group=False)
            server.stop()
    return report(results, args, mic_format)


if __name__ == "__main__":
    sys.exit(main())
