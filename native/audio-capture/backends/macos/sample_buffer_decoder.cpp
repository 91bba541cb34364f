/*
 * Checks a buffer's description step by step, then copies its samples one at a time into a single
 * interleaved float buffer. encodingOf picks the sample type, sampleAt reads and scales one sample
 * of it, and decode joins the two, giving nullopt at the first check that fails. The result points
 * into frames_, which the decoder owns and reuses, so the decoder must outlive it.
 */
#include "backends/macos/sample_buffer_decoder.h"

#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

namespace mivex::macos {
namespace {

// The position in the table is the bit number, so the order must match the flag constants: entry 5
// names 1 << 5, which is 0x20.
constexpr std::array<std::string_view, 7> kFlagNames = {
    "Float", "BigEndian", "SignedInt", "Packed", "AlignedHigh", "NonInterleaved", "NonMixable"};

// Beyond these no device delivers; within them no conversion runs away.
constexpr double kMinRate = 1000.0;
constexpr double kMaxRate = 768000.0;
constexpr uint32_t kMaxChannels = 64;

enum class Encoding { float32, int16, int32 };

std::optional<Encoding> encodingOf(const StreamDescription& f) {
  if (f.formatId != kFormatLinearPcm || (f.formatFlags & kFormatFlagIsBigEndian)) return {};
  const bool isFloat = f.formatFlags & kFormatFlagIsFloat;
  const bool isSigned = f.formatFlags & kFormatFlagIsSignedInteger;
  if (isFloat && f.bitsPerChannel == 32) return Encoding::float32;
  if (!isFloat && isSigned && f.bitsPerChannel == 16) return Encoding::int16;
  if (!isFloat && isSigned && f.bitsPerChannel == 32) return Encoding::int32;
  return {};
}

float sampleAt(const uint8_t* bytes, Encoding encoding) {
  switch (encoding) {
    case Encoding::float32: {
      float value;
      std::memcpy(&value, bytes, sizeof value);
      return value;
    }
    case Encoding::int16: {
      int16_t value;
      std::memcpy(&value, bytes, sizeof value);
      // Dividing by 2^15 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
      return static_cast<float>(value) / 32768.0f;
    }
    case Encoding::int32: {
      int32_t value;
      std::memcpy(&value, bytes, sizeof value);
      return static_cast<float>(static_cast<double>(value) / 2147483648.0);
    }
  }
  return 0.0f;
}

}  // namespace

std::string describeFormatFlags(uint32_t flags) {
  std::string names;
  for (size_t bit = 0; bit < kFlagNames.size(); ++bit) {
    if ((flags & (1u << bit)) == 0) continue;
    if (!names.empty()) names += "|";
    names += kFlagNames[bit];
  }
  return names.empty() ? "(none)" : names;
}

std::optional<CapturedFrames> SampleBufferDecoder::decode(const StreamDescription& format,
                                                          const uint8_t* data, size_t length,
                                                          uint64_t lostFrames) {
  const auto encoding = encodingOf(format);
  const uint32_t channels = format.channelsPerFrame;
  if (!encoding || channels == 0 || channels > kMaxChannels) return std::nullopt;
  // Written as a negated range so that NaN, which fails both comparisons, is refused too.
  if (!(format.sampleRate >= kMinRate && format.sampleRate <= kMaxRate)) return std::nullopt;
  // encodingOf has left only 16 or 32 bits, so this is 2 or 4 and the division below never meets a
  // zero.
  const size_t sampleBytes = format.bitsPerChannel / 8;
  const bool planar = format.formatFlags & kFormatFlagIsNonInterleaved;
  // Packed only: a plane's frame is one sample, an interleaved frame one of each channel.
  if (format.bytesPerFrame != sampleBytes * (planar ? 1 : channels)) return std::nullopt;
  if (data == nullptr && length > 0) return std::nullopt;

  // Rounds down: 12 bytes of stereo float give 12 / 8 = 1 frame.
  const size_t frames = length / (sampleBytes * channels);
  if (frames > UINT32_MAX) return std::nullopt;
  frames_.resize(frames * channels);
  for (size_t k = 0; k < frames; ++k) {
    for (size_t c = 0; c < channels; ++c) {
      // With 2 channels and 2 frames, channel 1 of frame 0 is sample 2 when planar and sample 1
      // when interleaved.
      const size_t at = planar ? c * frames + k : k * channels + c;
      frames_[k * channels + c] = sampleAt(data + at * sampleBytes, *encoding);
    }
  }
  const StreamFormat stream{SampleFormat::float32,
                            static_cast<uint32_t>(std::lround(format.sampleRate)), channels};
  return CapturedFrames{stream, frames_.data(), static_cast<uint32_t>(frames), lostFrames};
}

}  // namespace mivex::macos
