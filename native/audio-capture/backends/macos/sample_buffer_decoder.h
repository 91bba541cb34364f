#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_source.h"

namespace mivex::macos {

// Linear-PCM format flag bits of a stream description, as that system defines them.
inline constexpr uint32_t kFormatFlagIsFloat = 0x1;
inline constexpr uint32_t kFormatFlagIsBigEndian = 0x2;
inline constexpr uint32_t kFormatFlagIsSignedInteger = 0x4;
inline constexpr uint32_t kFormatFlagIsPacked = 0x8;
inline constexpr uint32_t kFormatFlagIsAlignedHigh = 0x10;
inline constexpr uint32_t kFormatFlagIsNonInterleaved = 0x20;
inline constexpr uint32_t kFormatFlagIsNonMixable = 0x40;
inline constexpr uint32_t kFormatLinearPcm = 0x6C70636D;  // 'lpcm'

// The stream description of a sample buffer, field for field.
struct StreamDescription {
  double sampleRate = 0.0;
  uint32_t formatId = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;
};

// Names the set flag bits, "Float|Packed|NonInterleaved"; "(none)" when none is set.
std::string describeFormatFlags(uint32_t flags);

// Turns one sample buffer (a stream description and the bytes of its block buffer) into
// the interleaved float frames the capture interface carries: packed linear PCM of
// 32-bit float or 16- or 32-bit signed integer samples, little-endian, interleaved or
// one plane per channel. Reads only the bytes given, at any alignment. One thread at a time.
class SampleBufferDecoder {
 public:
  // nullopt for a layout it does not read; the frames stay valid until the next call.
  std::optional<CapturedFrames> decode(const StreamDescription& format, const uint8_t* data,
                                       size_t length, uint64_t lostFrames);

 private:
  std::vector<float> frames_;
};

}  // namespace mivex::macos
