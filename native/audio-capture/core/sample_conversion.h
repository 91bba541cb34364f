#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace mivex {

// A mono block of 32-bit float samples at TARGET_SAMPLE_RATE.
using SampleBlock = std::vector<float>;

// Float sample to signed 16-bit: 1.0 and above, +inf and NaN give 32767; anything
// else is raised to at least -1.0, scaled by 32767 in single precision and truncated.
// -32768 never occurs.
inline int16_t toInt16Sample(float sample) {
  if (!(sample < 1.0f)) return 32767;
  float clamped = sample < -1.0f ? -1.0f : sample;
  return static_cast<int16_t>(clamped * 32767.0f);
}

// Converts a block to little-endian 16-bit bytes, two per sample.
void appendInt16LittleEndian(const float* samples, size_t count, std::vector<uint8_t>& out);

}  // namespace mivex
