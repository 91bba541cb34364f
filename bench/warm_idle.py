#!/usr/bin/python3
"""What a warm idle microphone costs: the tool between captures with its sources kept
open (MIVEX_AUDIO_PREROLL_MS=500), against parec of the same source in the tool's own
format and fragment, in one run on one private server. Client CPU is the time on a
CPU that the kernel's schedstat gives each thread, per second of wall time.

Then first_audio's latency at 15 STARTs on the warm microphone.

usage: test-harness/with-audio-server pulseaudio|pipewire [--room] -- \
           bench/warm_idle.py --binary build/bin/mivex-audio-capture [--seconds 20] [--rounds 3]

The harness's FIFO source delivers at its feeder's pace, whatever the fragment asked
for; with --room the microphone is a virtual source over a null sink, which the server
runs at the latency its streams ask for, as it runs a sound card.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test-harness", "lib"))
sys.path.insert(0, os.path.join(ROOT, "native", "audio-capture", "tests", "e2e"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import audio_servers  # noqa: E402
import processes  # noqa: E402
from capture_process import CaptureProcess  # noqa: E402
from live_measure import tasks, total_cpu  # noqa: E402

SETTLE = 1.0  # seconds after the sources open before measuring


def cpu_of(pids):
    return sum(total_cpu({t: (cpu, s) for t, (_, cpu, s) in tasks(pid).items()}) for pid in pids)


def measure(pids, seconds):
    time.sleep(SETTLE)
    before = cpu_of(pids)
    time.sleep(seconds)
    return (cpu_of(pids) - before) / seconds * 1000  # ms of CPU per second


def tool(binary, env, seconds, **settings):
    cap = CaptureProcess(binary, dict(env, **settings))
    try:
        cap.wait_msg("ready")
        if settings.get("MIVEX_AUDIO_WARM"):
            cap.wait_msg("mic_open")
        return measure([cap.proc.pid], seconds)
    finally:
        cap.send("QUIT")
        cap.finish()


def first_audio(binary, env, captures=15):
    """first_audio's latency_ms at each START on the warm microphone (microphone only)."""
    cap = CaptureProcess(binary, dict(env, MIVEX_AUDIO_PREROLL_MS="500", MIVEX_AUDIO_WARM="1",
                                      MIVEX_AUDIO_MIC_ONLY="1"))
    latencies = []
    try:
        cap.wait_msg("mic_open")
        for n in range(1, captures + 1):
            time.sleep(0.3)
            cap.send("START")
            cap.wait_for(lambda line: line.get("msg") == "first_audio" and len(
                [m for _, m in cap.messages() if m == "first_audio"]) == n, 10, "first_audio")
            latencies.append([line for line in cap.lines()
                              if line.get("msg") == "first_audio"][-1]["latency_ms"])
            cap.send("STOP")
            cap.wait_for(lambda line: line.get("msg") == "mic_open" and len(
                [m for _, m in cap.messages() if m == "mic_open"]) == n + 1, 10, "mic_open")
        return latencies
    finally:
        cap.send("QUIT")
        cap.finish()


def parecs(env, devices, seconds):
    rate = env.get("MIVEX_MIC_RATE", "48000")
    procs = [subprocess.Popen(["parec", f"--device={device}", "--raw", "--format=float32le",
                               f"--rate={rate}", f"--channels={channels}",
                               "--latency-msec=20"], stdout=subprocess.DEVNULL, env=env)
             for device, channels in devices]
    try:
        return measure([p.pid for p in procs], seconds)
    finally:
        for p in procs:
            processes.stop(p, group=False)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--seconds", type=float, default=20.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    env = dict(os.environ)
    feeder = subprocess.Popen([os.path.join(ROOT, "test-harness", "feed-mic"), "--tone",
                               "440:0.3", "--quiet"], env=env) if "MIVEX_MIC_FIFO" in env else None
    mic = (env.get("MIVEX_MIC_SOURCE", audio_servers.MIC_SOURCE),
           env.get("MIVEX_MIC_CHANNELS", "1"))
    monitor = (env["MIVEX_SINKS"].split(",")[0] + ".monitor", "2")
    clients = {
        "tool, no capture, sources closed": lambda: tool(args.binary, env, args.seconds),
        "tool warm idle, mic_only": lambda: tool(
            args.binary, env, args.seconds, MIVEX_AUDIO_PREROLL_MS="500", MIVEX_AUDIO_WARM="1",
            MIVEX_AUDIO_MIC_ONLY="1"),
        "parec of the microphone": lambda: parecs(env, [mic], args.seconds),
        "tool warm idle, default mode": lambda: tool(
            args.binary, env, args.seconds, MIVEX_AUDIO_PREROLL_MS="500", MIVEX_AUDIO_WARM="1"),
        "parec of the microphone + parec of the monitor": lambda: parecs(
            env, [mic, monitor], args.seconds),
    }
    results = {name: [] for name in clients}
    try:
        for _ in range(args.rounds):
            for name, run in clients.items():
                results[name].append(run())
    finally:
        if feeder:
            processes.stop(feeder, group=False)
    server = env.get("MIVEX_HARNESS_SERVER", "?") + (", room" if "MIVEX_ROOM_SINK" in env else "")
    print(f"| client ({server}, {args.rounds} x {args.seconds:.0f} s) | client CPU, ms/s "
          "(median) | rounds |")
    print("|---|---|---|")
    for name, values in results.items():
        shown = ", ".join(f"{v:.2f}" for v in values)
        print(f"| {name} | {statistics.median(values):.2f} | {shown} |")
    if feeder:
        feeder = subprocess.Popen([os.path.join(ROOT, "test-harness", "feed-mic"), "--tone",
                                   "440:0.3", "--quiet"], env=env)
    try:
        latencies = first_audio(args.binary, env)
    finally:
        if feeder:
            processes.stop(feeder, group=False)
    print(f"\nfirst_audio latency_ms with warm sources, {len(latencies)} captures: median "
          f"{statistics.median(latencies)}, at most {max(latencies)}")


if __name__ == "__main__":
    main()
