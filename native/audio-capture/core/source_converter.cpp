#include "core/source_converter.h"

#include <cmath>
#include <cstdint>

namespace mivex {

void SourceConverter::convert(const FrameView& frames, double rate, double correctionPpm,
                              SampleBlock& out) {
  out.clear();
  if (frames.planes == nullptr || frames.frames < 1 || frames.channels < 1) return;
  const float* mono = frames.planes[0];
  // One contiguous channel is its own mix-down.
  if (frames.channels > 1 || frames.stride != 1) {
    mixDownInto(frames, mono_);
    mono = mono_.data();
  }
  // Rates beyond the filter's range still convert, as linear interpolation does.
  if (kind_ == ResamplerKind::linear || !BandLimitedResampler::converts(rate)) {
    return resampleLinearInto(mono, frames.frames, rate, out);
  }
  bandLimited_.process(mono, frames.frames, rate, correctionPpm, out);
}

int64_t targetSamplesFor(uint64_t frames, double rate) {
  if (!std::isfinite(rate) || rate <= 0.0) return 0;
  const double samples = static_cast<double>(frames) * TARGET_SAMPLE_RATE / rate;
  if (!(samples < 9.0e18)) return INT64_MAX;
  return std::llround(samples);
}

}  // namespace mivex
