#pragma once

#include <cstdint>

#include "core/sample_conversion.h"

namespace mivex {

// Pure conversions of captured 32-bit float audio to mono blocks at TARGET_SAMPLE_RATE.
// Each call stands alone: nothing is carried from one buffer to the next.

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
