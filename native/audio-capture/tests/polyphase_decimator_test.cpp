/*
 * Checks the decimator from its filter design to its output: the input rates it accepts, the
 * frequency response of its taps, and the samples it makes from noise and from an impulse. A
 * decimator carries its filter state from one process() call to the next and adds to the same
 * output block, so the comparisons give each run an instance of its own. Noise comes from fixed
 * seeds, which makes every run see the same input.
 */
#include "core/polyphase_decimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <random>
#include <vector>

#include "support/tone_analysis.h"

namespace mivex {
namespace {

// The filter's gain at freq, for taps at rate, in decibels.
double gainDb(const std::vector<double>& taps, double freq, double rate) {
  // Sums the taps as a Fourier transform at this one frequency; the magnitude of the sum is the
  // gain, with 0 dB meaning unchanged.
  std::complex<double> sum = 0.0;
  const double w = 2.0 * M_PI * freq / rate;
  for (size_t n = 0; n < taps.size(); ++n) sum += taps[n] * std::polar(1.0, -w * double(n));
  return test::decibels(std::abs(sum));
}

std::vector<float> decimate(PolyphaseDecimator& decimator, const std::vector<float>& in,
                            size_t block) {
  // Gathers the output of all calls. Nothing is flushed here, so a caller that wants the filter's
  // tail must call flush() itself.
  SampleBlock out;
  for (size_t at = 0; at < in.size(); at += block) {
    const size_t n = std::min(block, in.size() - at);
    decimator.process(in.data() + at, static_cast<int64_t>(n), out);
  }
  return out;
}

TEST(PolyphaseDecimatorTest, OnlyWholeMultiplesOfTheTargetFromTwoToTwelveAreDecimated) {
  struct Case {
    double rate;
    int factor;
  };
  // A factor of 0 means the rate is refused. 16000 would be a factor of one and 208000 is thirteen
  // times the target, each just outside the range; 64000.000001 shows that a near multiple is not
  // rounded.
  const Case cases[] = {{48000, 3},  {32000, 2}, {96000, 6},    {192000, 12},     {16000, 0},
                        {208000, 0}, {44100, 0}, {48000.5, 0},  {8000, 0},        {0, 0},
                        {-48000, 0}, {NAN, 0},   {INFINITY, 0}, {64000.000001, 0}};
  for (const auto& c : cases) EXPECT_EQ(PolyphaseDecimator::factorFor(c.rate), c.factor) << c.rate;
}

TEST(PolyphaseDecimatorTest, ResponseIsFlatTo7KhzAndStopsFrom8500HzByAtLeast90Db) {
  for (int factor : {2, 3, 6, 12}) {
    const double rate = 16000.0 * factor;
    const auto taps = PolyphaseDecimator::designTaps(factor);
    double ripple = 0.0;
    // Output at 16 kHz can hold up to 8 kHz, and what lies above folds back: a 9000 Hz tone would
    // land on 7000 Hz. Hence the stop band is checked up to half the input rate.
    for (double f = 0.0; f <= 7000.0; f += 5.0) {
      ripple = std::max(ripple, std::fabs(gainDb(taps, f, rate)));
    }
    // Starts far below the limit, so that the first gain measured replaces it.
    double leak = -400.0;
    for (double f = 8500.0; f <= rate / 2; f += 5.0) leak = std::max(leak, gainDb(taps, f, rate));
    EXPECT_LT(ripple, 0.01) << factor;
    EXPECT_LT(leak, -90.0) << factor;
    EXPECT_EQ(taps.size() % 8, 0u) << factor;
  }
}

TEST(PolyphaseDecimatorTest, AnyBlockSplitGivesTheSameSamplesAndOnePerWholeGroup) {
  // One more than a multiple of 2, 3 and 6, so each factor is left with an incomplete group that
  // must give no output.
  std::vector<float> noise(9601);
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& x : noise) x = dist(gen);
  for (int factor : {2, 3, 6}) {
    const bool wide = PolyphaseDecimator::wideByDefault() && factor != 2;  // both sums
    PolyphaseDecimator whole(factor, wide);
    const auto expected = decimate(whole, noise, noise.size());
    ASSERT_EQ(expected.size(), noise.size() / static_cast<size_t>(factor));
    // Blocks of 1 and 7 make groups straddle calls, while 960 is a whole number of groups for
    // every factor here.
    for (size_t block : {size_t{1}, size_t{7}, size_t{960}, size_t{4097}}) {
      PolyphaseDecimator pieces(factor, wide);
      SampleBlock out;
      size_t in = 0;
      for (size_t at = 0; at < noise.size(); at += block) {
        const size_t n = std::min(block, noise.size() - at);
        pieces.process(noise.data() + at, static_cast<int64_t>(n), out);
        in += n;
        // Checked after every call: with factor 3 and blocks of 7, the total goes 2, 4, 7.
        ASSERT_EQ(out.size(), in / static_cast<size_t>(factor)) << factor << ", " << block;
      }
      // Compared exactly, without a tolerance: the split may not change even the rounding of a
      // sample.
      EXPECT_EQ(out, expected) << factor << " in blocks of " << block;
    }
  }
}

TEST(PolyphaseDecimatorTest, FourAndEightWideSumsAgree) {
  std::vector<float> noise(4801);
  std::mt19937 gen(9);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (float& x : noise) x = dist(gen);
  for (int factor : {2, 3, 6}) {
    PolyphaseDecimator narrow(factor, false);
    const auto expected = decimate(narrow, noise, 960);
    // The skip leaves the whole test in the first pass, since without AVX2 there is no wide sum to
    // compare.
    if (!PolyphaseDecimator::wideByDefault()) GTEST_SKIP() << "no AVX2 here";
    PolyphaseDecimator wide(factor, true);
    const auto out = decimate(wide, noise, 960);
    ASSERT_EQ(out.size(), expected.size());
    // The two widths add the products in a different order, so they may round differently.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_NEAR(out[i], expected[i], 1e-6f) << i;
  }
}

TEST(PolyphaseDecimatorTest, ImpulseComesOutAfterTheReportedDelayAndFlushBringsOutTheLastInputs) {
  for (int factor : {2, 3, 6}) {
    // With factor 3 this is input 3599, the last of the group 3597 to 3599 that completes output
    // 1199.
    const size_t at = 1200 * static_cast<size_t>(factor) - 1;  // the newest input of output 1199
    std::vector<float> in(at + 1, 0.0f);
    in[at] = 1.0f;
    PolyphaseDecimator decimator(factor);
    auto out = decimate(decimator, in, 320);
    decimator.flush(out);
    auto peak = std::max_element(out.begin(), out.end());
    // Counted in output samples. The peak can only fall on a whole index, while the reported delay
    // may lie between two, hence the tolerance of half a sample.
    const double delay = static_cast<double>(peak - out.begin()) - 1199.0;
    EXPECT_NEAR(delay, decimator.delaySamples(), 0.5) << factor;
    EXPECT_LT(decimator.delaySamples(), 40.0) << factor;  // 2.5 ms at 16 kHz
    // The impulse is the last input: only the flush brings out its response.
    EXPECT_GE(static_cast<double>(out.size()), 1199.0 + decimator.delaySamples()) << factor;
  }
}

}  // namespace
}  // namespace mivex
