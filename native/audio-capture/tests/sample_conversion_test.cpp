/*
 * Pins how float samples become 16-bit integers and how integers are laid out as little-endian
 * bytes, down to clamping, truncation and NaN.
 */
#include "core/sample_conversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace mivex {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

struct Int16Case {
  float in;
  int16_t out;
};

class ToInt16SampleTest : public ::testing::TestWithParam<Int16Case> {};

TEST_P(ToInt16SampleTest, ConvertsAndClamps) {
  EXPECT_EQ(toInt16Sample(GetParam().in), GetParam().out) << GetParam().in;
}

// The scale is 32767 on both sides, so -1.0 gives -32767 and not -32768. Fractions are cut off:
// 0.5 * 32767 = 16383.5 becomes 16383, and 0.99999 gives 32766. NaN of either sign comes out as
// 32767, like positive overflow.
INSTANTIATE_TEST_SUITE_P(
    EdgeValues, ToInt16SampleTest,
    ::testing::Values(Int16Case{1.0f, 32767}, Int16Case{2.0f, 32767}, Int16Case{kInf, 32767},
                      Int16Case{std::nanf(""), 32767}, Int16Case{-std::nanf(""), 32767},
                      Int16Case{-1.0f, -32767}, Int16Case{-2.0f, -32767}, Int16Case{-kInf, -32767},
                      Int16Case{0.0f, 0}, Int16Case{-0.0f, 0}, Int16Case{0.5f, 16383},
                      Int16Case{-0.5f, -16383}, Int16Case{0.75f, 24575},
                      // Truncation toward zero, never rounding.
                      Int16Case{0.99999f, 32766}, Int16Case{-0.99999f, -32766},
                      Int16Case{1.0f / 32767.0f, 1}, Int16Case{0.99f / 32767.0f, 0},
                      Int16Case{-0.99f / 32767.0f, 0},
                      Int16Case{std::nextafter(1.0f, 0.0f), 32766}));

TEST(AppendInt16LittleEndianTest, AppendsLowByteFirstAfterExistingBytes) {
  const float samples[] = {1.0f, -1.0f, 0.5f, -0.5f, 0.0f};
  // The byte already present must survive, which shows that the function appends and does not
  // overwrite.
  std::vector<uint8_t> out{0xAA};
  appendInt16LittleEndian(samples, 5, out);
  // By sample: 32767 is 0x7FFF, stored FF 7F; -32767 is 0x8001, stored 01 80; 16383 is 0x3FFF,
  // stored FF 3F; -16383 is 0xC001, stored 01 C0.
  EXPECT_EQ(out, (std::vector<uint8_t>{0xAA, 0xFF, 0x7F, 0x01, 0x80, 0xFF, 0x3F, 0x01, 0xC0, 0x00,
                                       0x00}));
}

TEST(StoreLittleEndianTest, StoresLeastSignificantByteFirstForEachWidth) {
  uint8_t bytes[6] = {};
  // The argument's type sets how many bytes are written, so the braces name it: two bytes here,
  // then four from offset 2.
  storeLittleEndian(bytes, uint16_t{0x8001});
  storeLittleEndian(bytes + 2, uint32_t{0x12345678});
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 6),
            (std::vector<uint8_t>{0x01, 0x80, 0x78, 0x56, 0x34, 0x12}));
}

}  // namespace
}  // namespace mivex
