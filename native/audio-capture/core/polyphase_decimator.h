#pragma once

#include <cstdint>
#include <vector>

#include "core/sample_conversion.h"

namespace mivex {

// Low-pass filters a mono stream and keeps every factor-th sample: the conversion to
// TARGET_SAMPLE_RATE from a whole multiple of it (48, 32 or 96 kHz to 16 kHz), where a
// plain FIR costs less than a general resampler. Only the kept samples are computed.
//
// The filter is a linear-phase windowed sinc designed when the decimator is made:
// cut-off halfway between the pass band's end (7 kHz at a 16 kHz target) and the stop
// band's start (8.5 kHz), a Kaiser window for kStopBandDb of attenuation, its length
// from Kaiser's estimate for that transition, rounded up to whole eight-sample steps.
// The window's ripple is the same in both bands, so the pass band is flat to within
// a thousandth of a decibel. At 48 kHz: 200 taps, a delay of 99.5 input samples
// (2.1 ms). State carries from block to block; one thread at a time.
class PolyphaseDecimator {
 public:
  static constexpr double kStopBandDb = 96.0;
  static constexpr int kMaxFactor = 12;  // 192 kHz to 16 kHz

  // rate / TARGET_SAMPLE_RATE when it is a whole number from 2 to kMaxFactor, else 0.
  static int factorFor(double rate);
  // The filter for a factor, at its input rate, summing to 1.
  static std::vector<double> designTaps(int factor);

  // The processor runs the eight-wide sums (x86-64 with AVX2), about twice as fast.
  static bool wideByDefault();

  // wide: the eight-wide sums; otherwise four-wide, which every x86-64 runs.
  explicit PolyphaseDecimator(int factor, bool wide = wideByDefault());

  // Appends to out one sample for every factor inputs, counted over the stream:
  // after n inputs in all, n / factor samples (rounded down) have come out.
  void process(const float* in, int64_t n, SampleBlock& out);
  // Appends what the filter still holds of the stream's last inputs, as if silence
  // followed them for the filter's delay.
  void flush(SampleBlock& out);
  // How far the output lags the input, in output samples.
  double delaySamples() const;

 private:
  using DotFour = void (*)(const float* taps, size_t count, const float* in, size_t step,
                           float* out);
  using DotOne = void (*)(const float* taps, size_t count, const float* in, float* out);

  int factor_;
  DotFour dotFour_;  // four outputs at a time, then the rest one by one
  DotOne dotOne_;
  std::vector<float> reversed_;  // the taps last to first, a multiple of eight long
  SampleBlock window_;           // the filter's history, then inputs not yet used
  size_t next_;                  // in window_, the newest input of the next output
};

}  // namespace mivex
