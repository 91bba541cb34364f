"""What bench/live measures of the whole system: the pipelines a user would build
instead of the tool (two 16 kHz parecs into sox -m, or into a minimal mixer), and the
table of client, server above idle and total CPU with their ratios round by round."""

import array
import os
import statistics
import subprocess

RATE = 16000

# The pipelines, by client kind: (label, mixer).
PIPELINES = {"sox-pipeline": "(e) 2 parecs 16 kHz + sox -m",
             "mixer-pipeline": "(f) 2 parecs 16 kHz + a minimal mixer"}

# (tool, against, goal or None, what): compared on total CPU within each round.
WHOLE_RATIOS = [("mivex-plain", "sox-pipeline", 0.75, "default mode over (e)"),
                ("mivex-plain", "mixer-pipeline", None, "default mode over (f)"),
                ("mivex-plain-20", "sox-pipeline", None, "default mode, 20 ms fragments, over (e)"),
                ("mivex-mic", "parec-fragment", 0.75, "mic-only over one 16 kHz parec"),
                ("mivex-mic-20", "parec-fragment", None, "mic-only, 20 ms fragments, over one parec"),
                ("mivex-plain-other", "mivex-plain", None, "--other-binary's default mode over ours")]


def spawn_pipeline(kind, env, tmp, mic, monitor, fragment_ms, mixer_binary):
    """The processes of a pipeline; the last one's standard output is the mix."""
    s16 = ["--raw", "--format=s16le", f"--rate={RATE}", "--channels=1",
           f"--latency-msec={fragment_ms}"]
    fifos = []
    for name in ("mic", "system"):
        path = os.path.join(tmp, f"{kind}-{name}.fifo")
        if not os.path.exists(path):
            os.mkfifo(path)
        fifos.append(path)
    raw = ["-t", "raw", "-r", str(RATE), "-e", "signed", "-b", "16", "-c", "1"]
    if kind == "sox-pipeline":
        mixer = ["sox", "-q", "-m", "-v", "1", *raw, fifos[0], "-v", "1", *raw, fifos[1], *raw, "-"]
    else:
        mixer = [mixer_binary, *fifos]
    # The mixer opens the FIFOs first: a parec's open would wait for a reader.
    mix = subprocess.Popen(mixer, stdout=subprocess.PIPE, env=env)
    parecs = [subprocess.Popen(["parec", *s16, f"--device={device}", fifo], env=env)
              for device, fifo in ((mic, fifos[0]), (monitor, fifos[1]))]
    return [*parecs, mix]


def _per_second(value, seconds):
    return value * 1000 / seconds


def _round_totals(results, kind, idle, seconds):
    """ms of CPU per second of capture, client + server above that round's idle pass."""
    return [_per_second(r.client_cpu + r.server_cpu - i.server_cpu, seconds)
            for r, i in zip(results[kind], idle)]


def report(results, args, labels):
    """Prints the whole-system table and its ratios; returns the goals' (what, ok) list."""
    idle = results["idle"]
    s = args.seconds
    print(f"\nwhole system, ms of CPU per second of capture (medians of {args.rounds} rounds; "
          f"server above its idle pass of the same round):")
    print(f"{'client':44} {'client':>7} {'server':>7} {'total':>7} {'lat med':>8} {'lat p95':>8}")
    totals = {}
    for kind, label in labels:
        if kind == "idle" or kind not in results or not results[kind]:
            continue
        rs = results[kind]
        client = statistics.median(_per_second(r.client_cpu, s) for r in rs)
        server = statistics.median(_per_second(r.server_cpu - i.server_cpu, s)
                                   for r, i in zip(rs, idle))
        totals[kind] = _round_totals(results, kind, idle, s)
        lat = sorted(total for r in rs for total, _ in r.latencies)
        med = statistics.median(lat) * 1000 if lat else float("nan")
        p95 = lat[min(len(lat) - 1, int(0.95 * len(lat)))] * 1000 if lat else float("nan")
        print(f"{label:44} {client:7.1f} {server:7.1f} {statistics.median(totals[kind]):7.1f} "
              f"{med:8.1f} {p95:8.1f}")
    checks = []
    print("\ntotal CPU ratios, each round's own (median, lowest-highest):")
    for tool, against, goal, what in WHOLE_RATIOS:
        if tool not in totals or against not in totals:
            continue
        ratios = [a / max(b, 1e-9) for a, b in zip(totals[tool], totals[against])]
        median = statistics.median(ratios)
        line = f"{what}: {median:.2f} ({min(ratios):.2f}-{max(ratios):.2f})"
        if goal is not None:
            checks.append((f"{line}, at most {goal:.2f}", median <= goal))
        else:
            print(f"          {line}")
    return checks


def latency_goal(summary, server):
    """PulseAudio: median click latency at most 15 ms; PipeWire: no worse than (f)."""
    tool = summary["mivex-plain"]["lat_med"]
    if server == "pulseaudio":
        return (f"default mode median click latency {tool:.1f} ms, at most 15 ms", tool <= 15)
    mixer = summary.get("mixer-pipeline", {}).get("lat_med", float("nan"))
    return (f"default mode median click latency {tool:.1f} ms, at most (f)'s {mixer:.1f} ms",
            tool <= mixer)


def as_16k_s16(stream, rate, channels):
    """A float32 stream at a whole multiple of 16 kHz as 16 kHz s16le, its first channel
    every factor-th frame, with the chunk offsets moved to match: enough to find the
    clicks in what a parec in the tool's own format received."""
    pcm, chunks = stream
    factor = rate // RATE
    frame = 4 * channels
    floats = array.array("f")
    floats.frombytes(pcm[:len(pcm) - len(pcm) % frame])
    picked = floats[::channels * factor]
    s16 = array.array("h", (max(-32767, min(32767, round(v * 32767))) for v in picked))
    return s16.tobytes(), [(t, 2 * (offset // frame // factor)) for t, offset in chunks]
