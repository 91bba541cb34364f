"""16-bit PCM WAV files: writing test tones, reading recordings strictly."""

import array
import dataclasses
import struct
import wave


def to_int16(samples):
    return array.array("h", (max(-32767, min(32767, int(s * 32767))) for s in samples))


def write_stereo16(path, rate, mono):
    pcm = to_int16(mono)
    stereo = array.array("h", bytes(4 * len(pcm)))
    stereo[0::2] = pcm
    stereo[1::2] = pcm
    with wave.open(path, "wb") as out:
        out.setnchannels(2)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(stereo.tobytes())


def read_mono(path):
    """Any 16-bit PCM WAV as (rate, floats of its first channel)."""
    with wave.open(path, "rb") as wav:
        if wav.getsampwidth() != 2:
            raise ValueError(f"{path}: not 16-bit PCM")
        pcm = array.array("h")
        pcm.frombytes(wav.readframes(wav.getnframes()))
        return wav.getframerate(), [s / 32767.0 for s in pcm[::wav.getnchannels()]]


def write_mono16(path, rate, pcm_bytes):
    """Wraps raw s16le mono samples in a WAV header."""
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(rate)
        out.writeframes(pcm_bytes)


@dataclasses.dataclass
class Wav:
    rate: int
    channels: int
    bits: int
    samples: array.array  # int16


def read_canonical(path):
    """Reads a 44-byte-header WAV; raises ValueError when a header field lies."""
    with open(path, "rb") as f:
        data = f.read()
    if len(data) < 44:
        raise ValueError(f"{path}: {len(data)} bytes, shorter than a header")
    riff, riff_size, wave_id, fmt_id, fmt_size = struct.unpack_from("<4sI4s4sI", data, 0)
    tag, channels, rate, byte_rate, align, bits = struct.unpack_from("<HHIIHH", data, 20)
    data_id, data_size = struct.unpack_from("<4sI", data, 36)
    checks = [
        (riff == b"RIFF" and wave_id == b"WAVE" and fmt_id == b"fmt " and data_id == b"data",
         "chunk ids"),
        (fmt_size == 16 and tag == 1, "PCM fmt chunk"),
        (riff_size == len(data) - 8, f"RIFF size {riff_size} for {len(data)} bytes"),
        (data_size == len(data) - 44, f"data size {data_size} for {len(data)} bytes"),
        (byte_rate == rate * channels * bits // 8 and align == channels * bits // 8,
         "byte rate / block align"),
    ]
    for ok, what in checks:
        if not ok:
            raise ValueError(f"{path}: bad header: {what}")
    samples = array.array("h")
    samples.frombytes(data[44:44 + data_size - data_size % 2])
    return Wav(rate, channels, bits, samples)
