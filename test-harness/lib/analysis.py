"""Measuring captured audio: tone amplitudes and clicks."""

import array
import math


def from_s16le(data):
    """Raw s16le bytes -> floats on the -1..1 scale."""
    pcm = array.array("h")
    pcm.frombytes(data[:len(data) - len(data) % 2])
    return [s / 32767.0 for s in pcm]


def tone_amplitude(samples, rate, freq):
    """Peak amplitude of the sine at freq (Goertzel over a Hann window)."""
    n = len(samples)
    if n == 0:
        return 0.0
    coeff = 2 * math.cos(2 * math.pi * freq / rate)
    s1 = s2 = 0.0
    window_sum = 0.0
    for i, x in enumerate(samples):
        w = 0.5 - 0.5 * math.cos(2 * math.pi * i / n)
        window_sum += w
        s0 = x * w + coeff * s1 - s2
        s2, s1 = s1, s0
    power = s1 * s1 + s2 * s2 - coeff * s1 * s2
    return 2 * math.sqrt(max(power, 0.0)) / window_sum


def click_onsets(samples, rate, threshold=0.5, refractory=0.1):
    """Indices where |x| first rises above threshold, at least refractory s apart."""
    onsets = []
    gap = int(refractory * rate)
    last = -gap
    for i, x in enumerate(samples):
        if abs(x) >= threshold and i - last >= gap:
            onsets.append(i)
            last = i
    return onsets
