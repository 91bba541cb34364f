#pragma once

#include <cstdint>

#include "core/audio_convert.h"
#include "core/band_limited_resampler.h"
#include "core/globals.h"

namespace mivex {

// One source's road to TARGET_SAMPLE_RATE: the mono mix-down, then the resampler of
// the chosen kind (the band-limited one keeps its state from block to block and
// starts afresh when the rate changes; rates outside its range are interpolated). Scratch storage
// is kept, so a steady format allocates nothing per block. One thread at a time.
class SourceConverter {
 public:
  explicit SourceConverter(ResamplerKind kind = AUDIO_RESAMPLER) : kind_(kind) {}

  // The block for these frames at rate into out, whose storage is reused.
  // correctionPpm stretches the band-limited ratio; linear interpolation ignores it.
  void convert(const FrameView& frames, double rate, double correctionPpm, SampleBlock& out);
  // Readies the filter for rate, so that the first block costs no more than the next.
  void prepareFor(double rate) const {
    if (kind_ == ResamplerKind::bandLimited) BandLimitedResampler::prepareFor(rate);
  }
  // Forgets the stream, as at a new capture.
  void reset() { bandLimited_.reset(); }
  // The delay that the conversion adds, in output samples.
  int64_t latencySamples() const { return bandLimited_.latencySamples(); }

 private:
  ResamplerKind kind_;
  BandLimitedResampler bandLimited_;
  SampleBlock mono_;
};

// The TARGET_SAMPLE_RATE samples that `frames` frames at rate stand for, rounded;
// 0 when the rate is unusable.
int64_t targetSamplesFor(uint64_t frames, double rate);

}  // namespace mivex
