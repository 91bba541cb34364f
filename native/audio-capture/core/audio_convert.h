#pragma once

#include <cstdint>

#include "core/sample_conversion.h"

namespace mivex {

// Conversions of captured 32-bit float audio to mono blocks at TARGET_SAMPLE_RATE by
// linear interpolation. Each call stands alone: nothing is carried from one buffer
// to the next.

// Captured frames: the sample of channel c in frame k at planes[c][k * stride].
struct FrameView {
  const float* const* planes = nullptr;
  int64_t frames = 0;
  int64_t channels = 0;
  int64_t stride = 1;
};

// The mean of the channels of each frame, summed in channel order, into mono (resized
// to the frame count; its samples are unspecified when there is no channel).
void mixDownInto(const FrameView& frames, SampleBlock& mono);
// resampleToMono16k into out, whose storage is reused.
void resampleLinearInto(const float* mono, int64_t n, double sourceSampleRate, SampleBlock& out);

// Interleaved frames: sample of channel c in frame i at index i * channels + c.
SampleBlock toMono16k(const float* fromFloat32, int64_t frameCount, int64_t channels,
                      double sampleRate);
// Planar frames: sample of channel c in frame i at index c * frameCount + i.
SampleBlock toMono16kPlanar(const float* fromFloat32, int64_t frameCount, int64_t channels,
                            double sampleRate);
// Linear interpolation from sourceSampleRate, no filtering. A rate that is not a
// positive finite number, or an output count beyond range, gives an empty block.
SampleBlock resampleToMono16k(SampleBlock mono, double sourceSampleRate);
// Root mean square, accumulated in double precision; 0 for no samples.
float rmsFloatPtr(const float* samples, int64_t count);

}  // namespace mivex
