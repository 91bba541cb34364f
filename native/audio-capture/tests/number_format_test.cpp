/*
 * Pins the exact text the number formatters give for shortest round-trip, fixed-decimal and
 * quoted-list output, including non-finite and negative values.
 */
#include "core/number_format.h"

#include <gtest/gtest.h>

#include <limits>

namespace mivex {
namespace {

TEST(FormatShortest, WholeNumbersGetPointZero) {
  EXPECT_EQ(formatShortest(48000.0), "48000.0");
  EXPECT_EQ(formatShortest(44100.0), "44100.0");
  EXPECT_EQ(formatShortest(0.0), "0.0");
  EXPECT_EQ(formatShortest(-2.0), "-2.0");
}

TEST(FormatShortest, FractionsAreShortestRoundTrip) {
  EXPECT_EQ(formatShortest(44100.5), "44100.5");
  EXPECT_EQ(formatShortest(0.1), "0.1");
  // Sixteen threes are needed: fifteen would read back as a different double.
  EXPECT_EQ(formatShortest(1.0 / 3.0), "0.3333333333333333");
}

TEST(FormatShortest, NonFiniteValues) {
  EXPECT_EQ(formatShortest(std::numeric_limits<double>::infinity()), "inf");
  EXPECT_EQ(formatShortest(std::numeric_limits<double>::quiet_NaN()), "nan");
}

TEST(FormatFixed, MatchesPrintf) {
  EXPECT_EQ(formatFixed(0.5, 5), "0.50000");
  // The double nearest 0.00125 lies slightly above it, so this is no tie and rounds up to 0.0013.
  EXPECT_EQ(formatFixed(0.00125, 4), "0.0013");
  EXPECT_EQ(formatFixed(-0.0034, 4), "-0.0034");
  // Widened to double, the float is about 0.1000000015; four decimals hide the difference.
  EXPECT_EQ(formatFixed(static_cast<float>(0.1), 4), "0.1000");
}

TEST(FormatSampleList, QuotedFixedValues) {
  const float samples[] = {0.00123f, -0.0034f, 1.0f};
  EXPECT_EQ(formatSampleList(samples, 0), "[]");
  EXPECT_EQ(formatSampleList(samples, 3), "[\"0.0012\", \"-0.0034\", \"1.0000\"]");
}

}  // namespace
}  // namespace mivex
