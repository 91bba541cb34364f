#!/usr/bin/python3
"""A host that stops reading standard output, then sends QUIT: the tool must
still stop, finish both recordings with true headers, and exit with status 0.

Runs under test-harness/with-audio-server; argv[1] is the tool, argv[2] the
harness directory."""

import os
import struct
import subprocess
import sys
import tempfile
import threading
import time

tool, harness = sys.argv[1], sys.argv[2]


def fail(message):
    print("FAIL:", message)
    sys.exit(1)


def wav_sizes(path):
    with open(path, "rb") as f:
        data = f.read()
    riff, = struct.unpack_from("<I", data, 4)
    data_bytes, = struct.unpack_from("<I", data, 40)
    return len(data), riff, data_bytes


def main():
    feeder = subprocess.Popen([os.path.join(harness, "feed-mic"), "--tone", "440", "--seconds", "20"])
    record_dir = tempfile.mkdtemp(prefix="mivex-stall-")
    env = dict(os.environ, MIVEX_RECORD_DIR=record_dir)
    proc = subprocess.Popen([tool], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    lines = []
    reader = threading.Thread(target=lambda: lines.extend(proc.stderr.read().decode().splitlines()))
    reader.start()
    try:
        proc.stdin.write(b"START\n")
        proc.stdin.flush()
        # Standard output is never read: its pipe fills after about two seconds of PCM.
        time.sleep(4)
        proc.stdin.write(b"QUIT\n")
        proc.stdin.flush()
        status = proc.wait(timeout=10)
    except subprocess.TimeoutExpired:
        proc.kill()
        fail("the tool hung on a host that stopped reading")
    finally:
        feeder.kill()
    reader.join()
    if status != 0:
        fail(f"exit status {status}: " + "\n".join(lines[-80:]))
    for expected in ('{"type":"status","msg":"capture_stopped"}',
                     '{"type":"status","msg":"quitting"}'):
        if expected not in lines:
            fail(f"missing {expected} in {lines}")
    for name in ("mic.wav", "system.wav"):
        size, riff, data_bytes = wav_sizes(os.path.join(record_dir, name))
        if data_bytes != size - 44 or riff != size - 8:
            fail(f"{name}: header says {data_bytes} data bytes, file has {size - 44}")
        # The tap thread waits on the full pipe, so the recording holds what came before.
        if name == "mic.wav" and data_bytes < 32000:
            fail(f"mic.wav holds only {data_bytes} bytes")
    print("1 passed, 0 failed")


main()
