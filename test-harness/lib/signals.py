"""Known test signals: sums of tones, periodic clicks, silence."""

import array
import math


def parse_tone(text):
    """'FREQ:AMP' -> (freq, amp), e.g. '440:0.5'."""
    freq, _, amp = text.partition(":")
    return float(freq), float(amp or 0.5)


class Signal:
    """A mono signal: tones and a looped recording summed, plus a short click every
    click_every seconds.

    Clicks start at whole multiples of click_every, so a writer that starts
    each chunk at such a point knows when a click left it.
    """

    def __init__(self, rate, tones=(), click_every=0.0, click_amp=0.9, click_ms=2.0, loop=None,
                 click_codes=0):
        self.rate = rate
        self.tones = list(tones)
        self.loop = loop  # recorded samples at rate, repeated
        self.click_every = click_every
        self.click_amp = click_amp
        self.click_codes = click_codes
        self.click_len = max(1, int(rate * click_ms / 1000))
        self.click_period = int(round(rate * click_every)) if click_every > 0 else 0

    def sample(self, index):
        t = index / self.rate
        value = sum(amp * math.sin(2 * math.pi * freq * t) for freq, amp in self.tones)
        if self.loop:
            value += self.loop[index % len(self.loop)]
        if self.click_period and index % self.click_period < self.click_len:
            value = self.click_level(index // self.click_period)
        return value

    def click_level(self, number):
        """With codes, click number n says n mod codes by its level: 0.3, 0.4, ..."""
        if self.click_codes:
            return 0.3 + 0.1 * (number % self.click_codes)
        return self.click_amp

    def block(self, start, count):
        return array.array("f", (self.sample(i) for i in range(start, start + count)))

    def click_number(self, index):
        """The click that starts at index, or None."""
        if self.click_period and index % self.click_period == 0:
            return index // self.click_period
        return None


def interleave(mono, channels):
    """The same mono samples on every channel, interleaved, as float32 bytes."""
    if channels == 1:
        return mono.tobytes()
    out = array.array("f", bytes(4 * channels * len(mono)))
    for c in range(channels):
        out[c::channels] = mono
    return out.tobytes()
