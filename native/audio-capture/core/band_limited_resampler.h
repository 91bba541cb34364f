#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/polyphase_decimator.h"
#include "core/sample_conversion.h"

struct soxr;

namespace mivex {

// Stretches a mono stream by a factor near 1 (a few hundred ppm), resampling it at
// fractional positions with 6-point Lagrange interpolation; a factor of exactly 1
// passes every sample through unchanged. One thread at a time.
class StretchStage {
 public:
  // out: about n * factor samples; the last few of the input wait for the next block.
  void process(const float* in, int64_t n, double factor, SampleBlock& out);
  // The samples to interpolate from when the next block is stretched without any
  // stretched before it: the stream's last samples so far.
  void follow(const float* in, int64_t n);
  bool engaged() const { return engaged_; }
  void reset();

 private:
  static constexpr int64_t kHistory = 5;

  bool engaged_ = false;
  std::array<float, kHistory> tail_{};
  SampleBlock window_;  // samples not yet passed, then the block
  double position_ = 0.0;
};

// Converts mono audio to TARGET_SAMPLE_RATE through a low-pass filter (flat to 7 kHz,
// stopped from 8.5 kHz at a 16 kHz target), keeping its state from block to block:
// a PolyphaseDecimator from a whole multiple of the target, libsoxr from other rates.
// After every block, n input samples at a fixed rate have given round(n * ratio)
// outputs: the filter's delay is paid once at the start as silence, never as a
// shortfall. A correction stretches the ratio smoothly. One thread at a time.
class BandLimitedResampler {
 public:
  static constexpr double kMaxCorrectionPpm = 1000.0;

  // Rates it converts: 1 kHz to 768 kHz (a filter for more is out of proportion).
  static bool converts(double rate);
  // Measures the filter's delay at rate ahead of the first block (once per process).
  static void prepareFor(double rate);

  BandLimitedResampler() = default;
  ~BandLimitedResampler();
  BandLimitedResampler(const BandLimitedResampler&) = delete;
  BandLimitedResampler& operator=(const BandLimitedResampler&) = delete;

  // Converts n samples at rate, the ratio stretched by correctionPpm (clamped to
  // +-kMaxCorrectionPpm; more output when positive), into out. A rate other than the
  // previous block's starts a new stream, led by what the old one still held.
  // A rate it does not convert gives an empty block.
  void process(const float* in, int64_t n, double rate, double correctionPpm, SampleBlock& out);
  // Forgets the stream: the next block starts afresh.
  void reset();
  // The silence that leads a stream, in output samples; 0 before the first block.
  // libsoxr's delay lies within it; the decimator's follows it.
  int64_t latencySamples() const { return latency_; }

 private:
  void startStream(double rate);
  void feed(const float* in, int64_t n);
  void take(int64_t count, SampleBlock& out);
  void flushInto(SampleBlock& out);
  bool running() const { return soxr_ != nullptr || decimator_.has_value(); }

  soxr* soxr_ = nullptr;
  std::optional<PolyphaseDecimator> decimator_;
  double rate_ = 0.0;
  int64_t latency_ = 0;
  int64_t inputFrames_ = 0;  // of this stream
  double stretched_ = 0.0;   // outputs the corrections added to this stream
  int64_t emitted_ = 0;      // of this stream, after the leading silence
  SampleBlock pending_;      // converted, not yet emitted; from pendingHead_
  size_t pendingHead_ = 0;
  SampleBlock converted_;  // scratch for one call to the filter
  SampleBlock stretchOut_;
  StretchStage stretch_;
};

}  // namespace mivex
