"""Speech scenes in the harness's virtual room, captured by the built tool.

The far end (system speech) plays into the default sink, the near end (the
user) into the room; echo paths from the sinks into the room are set by the
caller. A capture yields the mix from standard output, both recordings and
the status lines; the microphone's share of the mix is the mix less the
system recording, aligned piece by piece as the mixer paired them.
"""

import dataclasses
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "..", "test-harness", "lib"))
import audio_servers  # noqa: E402
import wav_files  # noqa: E402
from capture_process import CaptureProcess  # noqa: E402

RATE = 16000
CLIPS = "/usr/share/pocketsphinx/test/data/librivox"
CLIP_PREFIX = "sense_and_sensibility_01_austen_64kb-"
FAR_CLIPS = ("0870", "0880", "0890")
NEAR_CLIPS = ("0920", "0930")
MODEL = "/usr/share/pocketsphinx/model/en-us"
STATUS_TIMEOUT = 10.0


def clip(clip_id):
    return wav_files.read_canonical(os.path.join(CLIPS, CLIP_PREFIX + clip_id + ".wav"))


def speech(clip_ids, gap_s=0.3):
    """The clips one after another with a short pause between, int16 at 16 kHz."""
    gap = np.zeros(int(gap_s * RATE), np.int16)
    parts = []
    for clip_id in clip_ids:
        parts += [np.array(clip(clip_id).samples, np.int16), gap]
    return np.concatenate(parts)


def reference_words(clip_ids):
    words = {}
    with open(os.path.join(CLIPS, "transcription")) as lines:
        for line in lines:
            text, _, name = line.rpartition("(")
            words[name.strip().rstrip(")")] = text.replace("<s>", "").replace("</s>", "").split()
    return [w for clip_id in clip_ids for w in words[CLIP_PREFIX + clip_id]]


def write_wav(path, samples):
    wav_files.write_mono16(path, RATE, np.asarray(samples, np.int16).tobytes())
    return path


def recognise(path):
    done = subprocess.run(
        ["pocketsphinx_continuous", "-infile", path, "-hmm", f"{MODEL}/en-us",
         "-lm", f"{MODEL}/en-us.lm.bin", "-dict", f"{MODEL}/cmudict-en-us.dict",
         "-logfn", "/dev/null"], capture_output=True, text=True, check=True)
    return done.stdout.split()


def word_error_rate(reference, hypothesis):
    """Edit distance in words over the reference's length, in percent."""
    row = list(range(len(hypothesis) + 1))
    for i, ref in enumerate(reference, 1):
        prev, row[0] = row[0], i
        for j, hyp in enumerate(hypothesis, 1):
            prev, row[j] = row[j], min(row[j] + 1, row[j - 1] + 1, prev + (ref != hyp))
    return 100.0 * row[-1] / len(reference)


@dataclasses.dataclass
class Capture:
    mix: np.ndarray  # int16, standard output
    mic: np.ndarray  # int16, mic.wav: the raw microphone
    system: np.ndarray  # int16, system.wav
    levels: list  # the levels lines' mic values, one a second
    debug: list  # the debug mix lines' messages
    mic_only: bool = False  # the stream (or its channel taken) is the microphone alone

    def mic_share(self):
        if self.mic_only:
            return self.mix.astype(np.float64)
        return mic_share(self.mix, self.system)


def capture(binary, env, tmp, echo_cancel, far=None, near=None, during=None, tail_s=1.0,
            mic_only=False, tracks=False, before=None):
    """Captures while far plays into the default sink and near into the room;
    during(env) runs once both have started. mic_only: in microphone-only mode;
    tracks: two tracks, of which the microphone's channel is taken as the stream;
    before: far-end samples played in a capture of the same process before this one."""
    record = os.path.join(tmp, "rec")
    run_env = dict(env, MIVEX_RECORD_DIR=record, MIVEX_AUDIO_ECHO_CANCEL=str(int(echo_cancel)),
                   MIVEX_AUDIO_VERBOSE="1", MIVEX_AUDIO_MIC_ONLY=str(int(mic_only)),
                   MIVEX_AUDIO_OUTPUT="tracks" if tracks else "mix")
    cap = CaptureProcess(binary, run_env)
    players = []
    count = 1 if before is None else 2
    try:
        if before is not None:
            _capture_before(cap, env, tmp, before)
        cap.send("START")
        _wait_nth(cap, "capture_started", count)
        for samples, device, name in ((far, env.get("MIVEX_SINKS", "").split(",")[0], "far"),
                                      (near, audio_servers.ROOM_SINK, "near")):
            if samples is not None:
                path = write_wav(os.path.join(tmp, name + ".wav"), samples)
                players.append(subprocess.Popen(["paplay", f"--device={device}", path],
                                                env=env))
        if during:
            during(env)
        longest = max((len(s) for s in (far, near) if s is not None), default=0) / RATE
        for player in players:
            try:
                # The clip's own length, and paplay's start and drain on a loaded machine.
                player.wait(timeout=longest + STATUS_TIMEOUT)
            except subprocess.TimeoutExpired:
                raise AssertionError(f"paplay did not finish {longest:.1f} s of speech "
                                     f"within {longest + STATUS_TIMEOUT:.1f} s") from None
        time.sleep(tail_s)
        cap.send("STOP")
        _wait_nth(cap, "capture_stopped", count)
        cap.quit()
    finally:
        for player in players:
            if player.poll() is None:
                player.kill()
                player.wait()
        cap.kill()
    def read(name):
        return np.array(wav_files.read_canonical(os.path.join(record, name)).samples, np.int16)

    stream = np.frombuffer(cap.pcm(), np.int16)
    offsets = [line["pcm_offset"] for line in cap.lines() if line.get("msg") == "capture_started"]
    stream = stream[offsets[-1] // 2:]
    return Capture(mix=stream[0::2] if tracks else stream, mic=read("mic.wav"),
                   system=read("system.wav"), levels=[line["mic"] for line in cap.levels()],
                   debug=[line["msg"] for line in cap.lines()
                          if line.get("type") == "debug" and "mix#" in line.get("msg", "")],
                   mic_only=mic_only or tracks)


def _wait_nth(cap, msg, n):
    """Until the tool has written msg n times."""
    cap.wait_for(lambda line: line.get("msg") == msg and
                 sum(1 for other in cap.lines_ if other[1].get("msg") == msg) >= n,
                 STATUS_TIMEOUT, f"{msg} #{n}")


def _capture_before(cap, env, tmp, far):
    cap.send("START")
    cap.wait_msg("capture_started", STATUS_TIMEOUT)
    path = write_wav(os.path.join(tmp, "before.wav"), far)
    subprocess.run(["paplay", f"--device={env.get('MIVEX_SINKS', '').split(',')[0]}", path],
                   env=env, check=True, timeout=len(far) / RATE + STATUS_TIMEOUT)
    cap.send("STOP")
    cap.wait_msg("capture_stopped", STATUS_TIMEOUT)


BLOCK = RATE // 10  # the pairing is found anew every 0.1 s
SPREAD = RATE // 20  # and may move by up to 50 ms from one block to the next
MIN_ENERGY = 100.0  # per sample in int16 units: about -50 dB of full scale


def _global_offset(mix, system, limit=RATE):
    """The offset (mix index less system index) at which the two match best."""
    n = 1 << int(np.ceil(np.log2(len(mix) + len(system))))
    corr = np.fft.irfft(np.fft.rfft(mix, n) * np.conj(np.fft.rfft(system, n)), n)
    lags = np.concatenate([np.arange(0, limit + 1), np.arange(-limit, 0)])
    return int(lags[np.argmax(corr[lags])])


def mic_share(mix, system):
    """The mix less the system audio, as float samples in int16 units: the system
    recording is shifted, block by block, to where it cancels the most."""
    mix = mix.astype(np.float64)
    system = system.astype(np.float64)
    offset = _global_offset(mix, system)
    pad = np.concatenate([np.zeros(len(mix) + 2 * SPREAD + BLOCK), system,
                          np.zeros(len(mix) + 2 * SPREAD + BLOCK)])
    base = len(mix) + 2 * SPREAD + BLOCK  # where system index 0 sits in pad
    squares = np.concatenate([[0.0], np.cumsum(pad * pad)])
    out = mix.copy()
    for t0 in range(0, len(mix), BLOCK):
        block = mix[t0:t0 + BLOCK]
        start = base + t0 - offset - SPREAD  # the candidate windows' first sample
        window = pad[start:start + len(block) + 2 * SPREAD]
        corr = np.correlate(window, block, "valid")
        energy = squares[start + len(block):start + len(block) + len(corr)] - \
            squares[start:start + len(corr)]
        k = int(np.argmin(energy - 2 * corr))
        # Moved only where the system audio is loud enough to tell, and the best
        # shift takes away most of it.
        if energy[k] > MIN_ENERGY * len(block) and 2 * corr[k] - energy[k] > 0.5 * energy[k]:
            offset += SPREAD - k
        at = base + t0 - offset
        out[t0:t0 + len(block)] = block - pad[at:at + len(block)]
    return out


def energy_db(samples):
    return 10 * np.log10(np.sum(np.square(samples, dtype=np.float64)) + 1e-9)


def erle_db(raw_mic, share, from_s):
    """How far the microphone's share of the mix lies below the raw microphone,
    from from_s on (the share lags the raw microphone by under 20 ms)."""
    start = int(from_s * RATE)
    n = min(len(raw_mic), len(share))
    return energy_db(raw_mic[start:n]) - energy_db(share[start:n])


# The harder room: the echo paths of audio_servers.add_echo_path through a room's
# response and on a skewed clock, the same on both servers.
ROOM_RT60_S = 0.4
ROOM_SEED = 22


def room_response(rt60_s=ROOM_RT60_S, seed=ROOM_SEED, rate=audio_servers.ROOM_RATE):
    """A room's impulse response: the direct sound, then reflections from 2.5 ms on
    that die away by 60 dB in rt60_s; unit energy."""
    rng = np.random.default_rng(seed)
    n = int(1.5 * rt60_s * rate)
    t = np.arange(n) / rate
    response = rng.standard_normal(n) * 0.08 * np.sqrt(RATE / rate) * np.exp(-6.91 * t / rt60_s)
    response[:int(0.0025 * rate)] = 0.0
    response[0] = 1.0
    return response / np.sqrt(np.sum(response ** 2))


def write_room_response(path, rt60_s=ROOM_RT60_S):
    """The room's response as add_echo_path takes it; returns path."""
    room_response(rt60_s).astype("<f4").tofile(path)
    return path
