"""Clicks through the virtual room: the speakers' monitor and the room's microphone
recorded side by side while a train of clicks plays, and where each click lies."""

import os
import subprocess
import tempfile
import time

import numpy as np

RATE = 48000


def _record(env, device, out):
    return subprocess.Popen(["parec", "--device=" + device, "--format=float32le",
                             f"--rate={RATE}", "--channels=1", "--raw", "--latency-msec=20"],
                            env=env, stdout=out)


def _samples(out):
    out.seek(0)
    return np.frombuffer(out.read(), "<f4").astype(np.float64)


def play_and_record(env, sink, room_mic, train, during=None, tail_s=1.0):
    """Plays train (float, RATE) on sink; returns (monitor, room) as recorded while it
    played and tail_s after. during() runs once the train has started."""
    with tempfile.TemporaryDirectory() as tmp, tempfile.TemporaryFile() as mon, \
            tempfile.TemporaryFile() as room:
        played = os.path.join(tmp, "train.raw")
        np.asarray(train, "<f4").tofile(played)
        recorders = [_record(env, f"{sink}.monitor", mon), _record(env, room_mic, room)]
        try:
            time.sleep(0.3)
            player = subprocess.Popen(["pacat", f"--device={sink}", "--format=float32le",
                                       f"--rate={RATE}", "--channels=1", "--raw", played],
                                      env=env)
            if during:
                during()
            # The train's own length, and pacat's start and drain on a loaded machine.
            player.wait(timeout=len(train) / RATE + 30)
            time.sleep(tail_s)
        finally:
            for recorder in recorders:
                recorder.terminate()
                recorder.wait(timeout=30)
        return _samples(mon), _samples(room)


def click_train(seconds, every_s, first_s=0.5, amplitude=0.5):
    x = np.zeros(int(seconds * RATE))
    x[int(first_s * RATE)::int(every_s * RATE)] = amplitude
    return x


def clicks(x, spacing_s, rel=0.4):
    """Each click's peak, in samples: the largest sample of each run above rel of the
    loudest, runs at least spacing_s / 10 apart."""
    if not len(x) or not np.any(x):
        return np.array([], int)
    above = np.flatnonzero(np.abs(x) > rel * np.max(np.abs(x)))
    starts = above[np.insert(np.diff(above) > RATE * spacing_s / 10, 0, True)]
    return np.array([s + int(np.argmax(np.abs(x[s:s + RATE // 200]))) for s in starts])


def delay_ms(env, sink, room_mic, every_s=0.5):
    """The median delay of three clicks from the speakers' monitor to the room's
    microphone; RuntimeError unless each was heard once in each."""
    mon, room = play_and_record(env, sink, room_mic, click_train(1.5, every_s, first_s=0.3),
                                 tail_s=0.5)
    sent, heard = clicks(mon, every_s), clicks(room, every_s)
    if len(sent) != 3 or len(heard) != 3:
        raise RuntimeError(f"clicks sent {len(sent)}, heard {len(heard)}, not 3 and 3")
    return float(np.median(heard - sent)) * 1000.0 / RATE
