#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace mivex {

// Linear-PCM format flag bits of a stream format.
inline constexpr uint32_t kAudioFormatFlagIsFloat = 0x1;
inline constexpr uint32_t kAudioFormatFlagIsBigEndian = 0x2;
inline constexpr uint32_t kAudioFormatFlagIsSignedInteger = 0x4;
inline constexpr uint32_t kAudioFormatFlagIsPacked = 0x8;
inline constexpr uint32_t kAudioFormatFlagIsAlignedHigh = 0x10;
inline constexpr uint32_t kAudioFormatFlagIsNonInterleaved = 0x20;
inline constexpr uint32_t kAudioFormatFlagIsNonMixable = 0x40;

inline constexpr uint32_t kAudioFormatLinearPCM = 0x6C70636D;  // 'lpcm'

struct AudioStreamBasicDescription {
  double mSampleRate = 0.0;
  uint32_t mFormatID = 0;
  uint32_t mFormatFlags = 0;
  uint32_t mBytesPerPacket = 0;
  uint32_t mFramesPerPacket = 0;
  uint32_t mBytesPerFrame = 0;
  uint32_t mChannelsPerFrame = 0;
  uint32_t mBitsPerChannel = 0;
};

// A view of one media sample buffer as the stream delivers it. It does not own
// the bytes: whoever delivers it keeps them alive for the duration of the call.
struct MediaSample {
  bool isValid = false;
  // The stream format of the sample's format description; none when either is missing.
  std::optional<AudioStreamBasicDescription> streamDescription;
  bool hasDataBuffer = false;
  // Status of reading the data pointer at offset 0; 0 means success.
  int32_t dataPointerStatus = 0;
  const uint8_t* data = nullptr;
  size_t totalLength = 0;
  // Frames the stream lost since the previous sample (a hole, a dropped fragment).
  uint64_t lostFrames = 0;
};

}  // namespace mivex
