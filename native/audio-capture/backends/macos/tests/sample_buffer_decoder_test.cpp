/*
 * Feeds hand-made buffers to the decoder and compares the interleaved floats that come out.
 * described builds a consistent packed description and bytesOf the raw bytes to go with it, while
 * interleavedOf copies the result into a vector for comparison. The accepted layouts and the
 * refused ones each run through a table of cases, with a new decoder for each case.
 */
#include "backends/macos/sample_buffer_decoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

namespace mivex::macos {
namespace {

constexpr uint32_t kFloat = kFormatFlagIsFloat | kFormatFlagIsPacked;
constexpr uint32_t kSigned = kFormatFlagIsSignedInteger | kFormatFlagIsPacked;

// Derives the frame size by the decoder's own packed rule: 16-bit stereo gives 4 bytes interleaved
// and 2 planar. A case built here is therefore not refused for its frame size.
StreamDescription described(uint32_t flags, uint32_t bits, uint32_t channels,
                            double rate = 48000.0) {
  const bool planar = flags & kFormatFlagIsNonInterleaved;
  const uint32_t frameBytes = bits / 8 * (planar ? 1 : channels);
  return {rate, kFormatLinearPcm, flags, frameBytes, 1, frameBytes, channels, bits};
}

// The offset leaves that many zero bytes in front, which lets a test place the samples at an odd
// address.
template <typename T>
std::vector<uint8_t> bytesOf(const std::vector<T>& samples, size_t offset = 0) {
  std::vector<uint8_t> bytes(offset + samples.size() * sizeof(T));
  if (!samples.empty()) std::memcpy(bytes.data() + offset, samples.data(), bytes.size() - offset);
  return bytes;
}

std::vector<float> interleavedOf(const CapturedFrames& frames) {
  const auto* samples = static_cast<const float*>(frames.data);
  // Widened to size_t first, so the product is not computed in 32 bits.
  return {samples, samples + size_t{frames.frames} * frames.format.channels};
}

TEST(DescribeFormatFlags, NamesTheSetBitsInOrder) {
  EXPECT_EQ(describeFormatFlags(0), "(none)");
  EXPECT_EQ(describeFormatFlags(kFloat), "Float|Packed");
  EXPECT_EQ(describeFormatFlags(kFloat | kFormatFlagIsNonInterleaved),
            "Float|Packed|NonInterleaved");
  // Every bit but 0x20 is set, so NonInterleaved is missing, and the high bits without a name add
  // nothing.
  EXPECT_EQ(describeFormatFlags(0xFFFFFFDF),
            "Float|BigEndian|SignedInt|Packed|AlignedHigh|NonMixable");
}

struct LayoutCase {
  const char* name;
  StreamDescription format;
  std::vector<uint8_t> bytes;
  std::vector<float> frames;  // interleaved
};

TEST(SampleBufferDecoder, EachLayoutBecomesInterleavedFloatFrames) {
  const uint32_t planar = kFormatFlagIsNonInterleaved;
  // Planar input lists one channel after the other: 0.1, 0.3 is the first channel and 0.2, 0.4 the
  // second, which interleave to 0.1, 0.2, 0.3, 0.4. The last case has no bytes at all and must
  // still give a result, with zero frames.
  const LayoutCase cases[] = {
      {"interleaved float",
       described(kFloat, 32, 2),
       bytesOf<float>({0.1f, 0.2f, 0.3f, 0.4f}),
       {0.1f, 0.2f, 0.3f, 0.4f}},
      {"planar float",
       described(kFloat | planar, 32, 2),
       bytesOf<float>({0.1f, 0.3f, 0.2f, 0.4f}),
       {0.1f, 0.2f, 0.3f, 0.4f}},
      {"interleaved 16-bit",
       described(kSigned, 16, 2),
       bytesOf<int16_t>({16384, -32768, 0, 32767}),
       {0.5f, -1.0f, 0.0f, 32767.0f / 32768.0f}},
      {"planar 32-bit",
       described(kSigned | planar, 32, 2),
       bytesOf<int32_t>({1 << 30, 0, -(1 << 30), 0}),
       {0.5f, -0.5f, 0.0f, 0.0f}},
      {"a partial frame is left out",
       described(kFloat, 32, 2),
       bytesOf<float>({0.1f, 0.2f, 0.3f}),
       {0.1f, 0.2f}},
      {"no bytes", described(kFloat, 32, 1), {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleBufferDecoder decoder;
    const auto frames = decoder.decode(c.format, c.bytes.data(), c.bytes.size(), 7);
    ASSERT_TRUE(frames.has_value());
    EXPECT_EQ(frames->format.sample, SampleFormat::float32);
    EXPECT_EQ(frames->format.rate, 48000u);
    EXPECT_EQ(frames->format.channels, c.format.channelsPerFrame);
    EXPECT_EQ(frames->lostFrames, 7u);
    // Exact comparison holds because floats are copied bit for bit and these integers are divided
    // by powers of two without rounding.
    EXPECT_EQ(interleavedOf(*frames), c.frames);
  }
}

TEST(SampleBufferDecoder, ReadsBytesAtAnyAlignment) {
  const auto bytes = bytesOf<float>({0.25f, -0.75f}, 1);
  SampleBufferDecoder decoder;
  // The vector's storage is aligned for a float, so one byte further on is not; the 8 bytes are
  // the two samples.
  const auto frames = decoder.decode(described(kFloat, 32, 1), bytes.data() + 1, 8, 0);
  ASSERT_TRUE(frames.has_value());
  EXPECT_EQ(interleavedOf(*frames), (std::vector<float>{0.25f, -0.75f}));
}

TEST(SampleBufferDecoder, RefusesWhatItDoesNotRead) {
  // Starts from a description the decoder accepts and changes one field, so a refusal can only
  // come from that field.
  auto with = [](auto change) {
    StreamDescription format = described(kFloat, 32, 2);
    change(format);
    return format;
  };
  // The limits are tried from outside: 65 channels against a maximum of 64, and a rate of 10
  // against a minimum of 1000. The 12-byte frame stands against the 8 bytes that two packed floats
  // take.
  const struct {
    const char* name;
    StreamDescription format;
  } cases[] = {
      {"not linear PCM", with([](auto& f) { f.formatId = 0x61616320; })},
      {"big-endian", with([](auto& f) { f.formatFlags |= kFormatFlagIsBigEndian; })},
      {"64-bit float", described(kFloat, 64, 2)},
      {"8-bit integer", described(kSigned, 8, 2)},
      {"unsigned integer", described(kFormatFlagIsPacked, 16, 2)},
      {"no channel", described(kFloat, 32, 0)},
      {"more channels than any device", described(kFloat, 32, 65)},
      {"a frame size that is not packed", with([](auto& f) { f.bytesPerFrame = 12; })},
      {"no rate", described(kFloat, 32, 2, 0.0)},
      {"a rate no device runs at", described(kFloat, 32, 2, 10.0)},
      {"a rate that is no number", described(kFloat, 32, 2, NAN)},
  };
  // There is real data behind every case, so it is the description that gets refused and not a
  // missing buffer.
  const auto bytes = bytesOf<float>(std::vector<float>(64, 0.5f));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SampleBufferDecoder decoder;
    EXPECT_FALSE(decoder.decode(c.format, bytes.data(), bytes.size(), 0).has_value());
  }
}

}  // namespace
}  // namespace mivex::macos
