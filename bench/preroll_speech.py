#!/usr/bin/python3
"""Speech that begins before START: does the recogniser get the first word?

LibriVox clips of pocketsphinx-testdata are fed as the microphone of a private server;
START is sent once the server has delivered 200 ms of the speech (a control capture
shows when), STOP once the clip has ended. The capture's PCM goes to
pocketsphinx_continuous; a trial counts when the clip's first word is among the first
two words heard. Each trial runs with MIVEX_AUDIO_PREROLL_MS=500 (sources warm) and
without (sources opened by the START). Only clips whose whole recording gives their
first word are used. Not run by the tests.

usage: test-harness/with-audio-server pulseaudio|pipewire -- \
           bench/preroll_speech.py --binary build/bin/mivex-audio-capture [--trials 5]
"""

import argparse
import array
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "test-harness", "lib"))
sys.path.insert(0, os.path.join(ROOT, "native", "audio-capture", "tests", "e2e"))
import audio_servers  # noqa: E402
import processes  # noqa: E402
import wav_files  # noqa: E402
from capture_process import CaptureProcess  # noqa: E402
from control_capture import ControlCapture  # noqa: E402
from echo_room import recognise  # noqa: E402

CLIPS = "/usr/share/pocketsphinx/test/data/librivox"
MODEL = "/usr/share/pocketsphinx/model/en-us"
RATE = 16000
CLIP_IDS = ["0870", "0880", "0920", "0930"]  # 0890's whole clip loses its first word
SPEECH_LEVEL = 0.02  # RMS over 10 ms above which speech has begun
BEFORE_START = 0.2
LEAD_SILENCE = 1.5


def reference_words():
    words = {}
    with open(os.path.join(CLIPS, "transcription")) as lines:
        for line in lines:
            text, _, name = line.rpartition("(")
            words[name.strip().rstrip(")")[-4:]] = text.replace("<s>", "").replace(
                "</s>", "").split()
    return words


def speech_onset(samples, start=0):
    window = RATE // 100
    for at in range(start, len(samples) - window, window):
        chunk = samples[at:at + window]
        if (sum(x * x for x in chunk) / window) ** 0.5 > SPEECH_LEVEL:
            return at
    return None


def feed_file(tmp, clip_id, mic_rate):
    """The clip after LEAD_SILENCE of silence, at the microphone's rate."""
    clip = os.path.join(CLIPS, f"sense_and_sensibility_01_austen_64kb-{clip_id}.wav")
    padded = os.path.join(tmp, f"{clip_id}-16k.wav")
    silence = array.array("h", [0] * int(LEAD_SILENCE * RATE))
    _, samples = wav_files.read_mono(clip)
    silence.extend(wav_files.to_int16(samples))
    wav_files.write_mono16(padded, RATE, silence.tobytes())
    out = os.path.join(tmp, f"{clip_id}-mic.wav")
    subprocess.run(["sox", padded, "-r", str(mic_rate), out], check=True)
    return out, len(samples) / RATE


def trial(args, env, tmp, clip_id, first_word, warm):
    mic_rate = int(env.get("MIVEX_MIC_RATE", 48000))
    path, seconds = feed_file(tmp, clip_id, mic_rate)
    settings = {"MIVEX_AUDIO_MIC_ONLY": "1"}
    if warm:
        settings.update(MIVEX_AUDIO_PREROLL_MS="500", MIVEX_AUDIO_WARM="1")
    silence = subprocess.Popen([os.path.join(ROOT, "test-harness", "feed-mic"), "--quiet"],
                               env=env)
    cap = CaptureProcess(args.binary, dict(env, **settings))
    control = ControlCapture(env, audio_servers.MIC_SOURCE)
    feeder = None
    try:
        cap.wait_msg("ready")
        if warm:
            cap.wait_msg("mic_open")
        control.wait_started()
        silence.terminate()
        silence.wait()
        seen = len(control.samples())
        feeder = subprocess.Popen([os.path.join(ROOT, "test-harness", "feed-mic"), "--wav", path,
                                   "--seconds", str(LEAD_SILENCE + seconds), "--quiet"], env=env)
        onset = []

        def speech_long_enough():
            samples = control.samples()
            if not onset:
                found = speech_onset(samples, seen)
                if found is None:
                    return False
                onset.append(found)
            return len(samples) - onset[0] >= BEFORE_START * RATE
        processes.wait_until(speech_long_enough, 30, "speech in the control capture", 0.005)
        cap.send("START")
        _, started = cap.wait_msg("capture_started")
        # The feeder ends with its last chunk written; what it queued ahead plays out.
        feeder.wait(seconds + 30)
        time.sleep(0.5)
        cap.send("STOP")
        _, stopped = cap.wait_msg("capture_stopped")
        pcm = cap.pcm()[started["pcm_offset"]:started["pcm_offset"] + stopped["pcm_bytes"]]
        cap.quit()
    finally:
        cap.kill()
        control.stop()
        for proc in (silence, feeder):
            if proc and proc.poll() is None:
                proc.terminate()
                proc.wait()
    heard_path = os.path.join(tmp, "heard.wav")
    wav_files.write_mono16(heard_path, RATE, pcm)
    heard = recognise(heard_path)
    return first_word in heard[:2], heard, started.get("preroll_ms", 0)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--trials", type=int, default=5, help="per clip and condition")
    args = parser.parse_args()
    env = dict(os.environ)
    words = reference_words()
    got = {True: 0, False: 0}
    runs = 0
    with tempfile.TemporaryDirectory(prefix="mivex-speech-") as tmp:
        for _ in range(args.trials):
            for clip_id in CLIP_IDS:
                runs += 1
                for warm in (True, False):
                    ok, heard, preroll = trial(args, env, tmp, clip_id, words[clip_id][0], warm)
                    got[warm] += ok
                    print(f"{clip_id} {'pre-roll' if warm else 'cold    '} preroll_ms={preroll} "
                          f"{'ok  ' if ok else 'MISS'} {' '.join(heard[:6])}", flush=True)
    server = env.get("MIVEX_HARNESS_SERVER", "?")
    print(f"{server}: first word heard with pre-roll {got[True]}/{runs}, "
          f"without {got[False]}/{runs}")


if __name__ == "__main__":
    main()
