#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace mivex {

// A mono block of 32-bit float samples at TARGET_SAMPLE_RATE.
using SampleBlock = std::vector<float>;

// Float sample to signed 16-bit: 1.0 and above, +inf and NaN give 32767; anything
// else is raised to at least -1.0, scaled by 32767 in single precision and truncated.
// -32768 never occurs. The in-range case is laid out as the likely one: left to
// itself the compiler moves the scaling out of a loop's straight line.
inline int16_t toInt16Sample(float sample) {
  if (sample < 1.0f && sample >= -1.0f) [[likely]] {
    return static_cast<int16_t>(sample * 32767.0f);
  }
  return sample < -1.0f ? int16_t{-32767} : int16_t{32767};
}

// Stores v at `at` least significant byte first, whatever the machine's order.
template <std::unsigned_integral T>
inline void storeLittleEndian(uint8_t* at, T v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(at, &v, sizeof v);
  } else {
    for (size_t i = 0; i < sizeof v; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
  }
}

// Converts a block to little-endian 16-bit bytes, two per sample.
void appendInt16LittleEndian(const float* samples, size_t count, std::vector<uint8_t>& out);

}  // namespace mivex
