/*
 * Feeds synthetic tones, noise and impulses through BandLimitedResampler and checks the 16 kHz
 * output by its sample count, level, purity, delay and continuity. The helpers cut the input into
 * blocks and join what each process call returns, as a live stream would. The resampler keeps its
 * filter history and running count between calls, so tests that need a clean start build a new
 * object or call reset. StretchStage, which applies a stretch factor, is also tested on its own.
 */
#include "core/band_limited_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "support/tone_analysis.h"

namespace mivex {
namespace {

using test::decibels;
using test::fitTone;
using test::sine;

// The RMS of a sine of amplitude 1, which is 1/sqrt(2). Multiplied by a tone's amplitude it gives
// the level to measure against: 0.5 gives about 0.354.
constexpr double kFullScaleRms = 0.70710678;

// Feeds the input in blocks of `block` frames; the whole output.
std::vector<float> run(BandLimitedResampler& resampler, const std::vector<float>& in, double rate,
                       size_t block, double ppm = 0.0) {
  // The resampler belongs to the caller, so a second run on it continues the same stream. The last
  // block is cut to what is left of the input, and nothing is flushed at the end: samples still
  // inside the filter stay there.
  std::vector<float> out;
  SampleBlock piece;
  for (size_t at = 0; at < in.size(); at += block) {
    size_t n = std::min(block, in.size() - at);
    resampler.process(in.data() + at, static_cast<int64_t>(n), rate, ppm, piece);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

// Each call has its own resampler, so no history passes from one measurement to the next.
std::vector<float> convert(const std::vector<float>& in, double rate, size_t block,
                           double ppm = 0.0) {
  BandLimitedResampler resampler;
  return run(resampler, in, rate, block, ppm);
}

struct CountCase {
  double rate;
  size_t block;
};

TEST(BandLimitedResamplerTest, EveryBlockBringsTheOutputToTheRoundedExactCount) {
  // The block sizes include single frames and ones that give no whole number of output samples. At
  // 32000 Hz in blocks of 1 the exact count grows by 0.5, so the rounded total runs 1, 1, 2, 2 and
  // every other call must return nothing.
  const CountCase cases[] = {{48000, 960},  {48000, 1},    {44100, 882},   {44100, 4096},
                             {44100, 7},    {96000, 1024}, {22050.5, 333}, {16000, 320},
                             {8000, 160},   {11025, 4096}, {32000, 1},     {32000, 641},
                             {192000, 3840}};
  std::vector<float> noise(44100);
  // A fixed seed makes a failure repeatable.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  for (float& x : noise) x = dist(gen);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz in blocks of " << c.block);
    BandLimitedResampler resampler;
    SampleBlock out;
    int64_t in = 0;
    int64_t emitted = 0;
    for (size_t at = 0; at < noise.size(); at += c.block) {
      auto n = static_cast<int64_t>(std::min(c.block, noise.size() - at));
      resampler.process(noise.data() + at, n, c.rate, 0.0, out);
      in += n;
      emitted += static_cast<int64_t>(out.size());
      // Checked after every block, not just at the end, so a block that comes out short and is
      // made up later still fails.
      ASSERT_EQ(emitted, std::llround(static_cast<double>(in) * 16000.0 / c.rate)) << in;
    }
  }
}

TEST(BandLimitedResamplerTest, AnHourOfAudioComesOutWithinOneSampleOfItsExactCount) {
  // Blocks of varying length, as a server hands them, at a rate with no short ratio.
  std::vector<float> block(4096, 0.25f);
  std::mt19937 gen(3);
  std::uniform_int_distribution<int64_t> length(1000, 4096);
  BandLimitedResampler resampler;
  SampleBlock out;
  int64_t in = 0;
  int64_t emitted = 0;
  const int64_t hour = 3600 * 44100;
  while (in < hour) {
    // The last block is trimmed so that the input ends at exactly one hour, which is 158,760,000
    // frames in and 57,600,000 samples out. A rate error of one part in a million would already
    // miss by about 58 samples.
    int64_t n = std::min(length(gen), hour - in);
    resampler.process(block.data(), n, 44100.0, 0.0, out);
    in += n;
    emitted += static_cast<int64_t>(out.size());
  }
  EXPECT_LE(std::llabs(emitted - 3600 * 16000), 1);
}

TEST(BandLimitedResamplerTest, ToneAboveTheSpeechBandIsRejectedByAtLeast90Db) {
  struct Band {
    double rate;
    double top;
  };
  for (Band band :
       {Band{48000, 24000}, Band{44100, 22050}, Band{32000, 16000}, Band{96000, 48000}}) {
    // The output can hold nothing above 8000 Hz, so whatever is left of these tones folds back
    // into the band: 8500 Hz would be heard at 7500 Hz.
    for (double freq = 8500; freq <= band.top; freq += 500) {
      auto in = sine(freq, 1.0, band.rate, static_cast<size_t>(band.rate / 2));
      auto out = convert(in, band.rate, static_cast<size_t>(band.rate / 50));
      // What comes out past the filter's start is alias products only.
      auto fit = fitTone(out, 1000.0, 16000.0, 1600);
      // The input has amplitude 1, so the ratio is output level to input level. -90 dB is a factor
      // of about 0.00003.
      EXPECT_LT(decibels(fit.rms / kFullScaleRms), -90.0) << freq << " Hz at " << band.rate;
    }
  }
}

TEST(BandLimitedResamplerTest, PassBandIsFlatWithinAHundredthOfADecibelAndTonesStayClean) {
  for (double rate : {48000.0, 44100.0, 32000.0, 96000.0}) {
    for (double freq : {50.0, 100.0, 300.0, 1000.0, 2500.0, 4000.0, 5500.0, 6500.0, 7000.0}) {
      auto in = sine(freq, 0.5, rate, static_cast<size_t>(rate));
      auto fit = fitTone(convert(in, rate, static_cast<size_t>(rate / 50)), freq, 16000.0, 3200);
      // 0.01 dB allows the amplitude to be off by about 0.12 percent, or 0.0006 on a tone of 0.5.
      EXPECT_NEAR(decibels(fit.amplitude / 0.5), 0.0, 0.01) << freq << " Hz at " << rate;
      EXPECT_LT(decibels(fit.residualRms / (0.5 * kFullScaleRms)), -80.0)
          << freq << " Hz at " << rate;
    }
  }
}

TEST(BandLimitedResamplerTest, OneKilohertzThroughTwentyMillisecondBlocksHasThdNBelow80Db) {
  for (double rate : {48000.0, 44100.0, 32000.0}) {
    auto in = sine(1000.0, 0.5, rate, static_cast<size_t>(2 * rate));
    auto fit = fitTone(convert(in, rate, static_cast<size_t>(rate / 50)), 1000.0, 16000.0, 3200);
    // The residual is measured against the fitted amplitude and not the nominal one, so a small
    // gain error does not alter the result.
    EXPECT_LT(decibels(fit.residualRms / (fit.amplitude * kFullScaleRms)), -80.0) << rate;
  }
}

TEST(BandLimitedResamplerTest, BlocksEndingAnywhereInTheFiltersOwnNeverRunItDry) {
  // A correction of 1000 ppm takes the filter's blocks through every position against
  // ours within 6 s; each block must still find its samples in the delay, or the tone
  // would jump.
  for (double rate : {48000.0, 44100.0, 32000.0}) {
    // 333 frames is not a 20 ms block at any of these rates, so its ends keep shifting against the
    // filter's blocks. The second size is exactly 20 ms.
    for (size_t block : {size_t{333}, static_cast<size_t>(rate / 50)}) {
      for (double ppm : {0.0, 1000.0}) {
        auto in = sine(1000.0, 0.5, rate, static_cast<size_t>(6 * rate));
        // A positive correction makes more samples from the same input, which lowers the tone: at
        // 1000 ppm, 1000 Hz becomes 1000 / 1.001, about 999.0 Hz. A fit at 1000 Hz would count
        // that shift as residual.
        auto fit =
            fitTone(convert(in, rate, block, ppm), 1000.0 / (1.0 + ppm * 1e-6), 16000.0, 1600);
        EXPECT_LT(decibels(fit.residualRms / (0.5 * kFullScaleRms)), -80.0)
            << rate << " Hz in blocks of " << block << ", " << ppm << " ppm";
      }
    }
  }
}

TEST(BandLimitedResamplerTest, DelayIsPaidAsLeadingSilenceAndStaysShort) {
  struct Case {
    double rate;
    int64_t most;        // the delay, at most: 5 ms at 48 kHz through libsoxr
    bool withinSilence;  // libsoxr's delay lies in the leading silence, the decimator's after it
  };
  for (Case c : {Case{44100.0, 96, true}, Case{22050.0, 96, true}, Case{48000.0, 40, false},
                 Case{32000.0, 40, false}, Case{96000.0, 40, false}}) {
    const double rate = c.rate;
    std::vector<float> in(static_cast<size_t>(rate / 2), 0.0f);
    const size_t at = static_cast<size_t>(rate / 10);  // 100 ms: output sample 1600
    // A single impulse marks one instant, so the place of the largest output sample gives the
    // delay directly. Magnitudes are compared, as the peak may be negative.
    in[at] = 1.0f;
    BandLimitedResampler resampler;
    auto out = run(resampler, in, rate, static_cast<size_t>(rate / 50));
    auto peak = std::max_element(out.begin(), out.end(),
                                 [](float a, float b) { return std::fabs(a) < std::fabs(b); });
    const int64_t delay = (peak - out.begin()) - 1600;
    EXPECT_GE(delay, 0) << rate;
    EXPECT_LE(delay, c.most) << rate;
    if (c.withinSilence) {
      EXPECT_LE(delay, resampler.latencySamples()) << rate;
    }
    // The leading samples must be exactly zero, not merely quiet.
    for (int64_t i = 0; i < resampler.latencySamples(); ++i) ASSERT_EQ(out[i], 0.0f) << rate;
  }
}

TEST(BandLimitedResamplerTest, RateChangeStartsANewStreamWithoutBurstOrLostCount) {
  struct Change {
    double from;
    double to;
  };
  // One second goes in at each rate, so each half must give 16000 samples, with none lost or added
  // at the change.
  for (Change c : {Change{48000, 44100}, Change{44100, 48000}, Change{48000, 96000}}) {
    SCOPED_TRACE(testing::Message() << c.from << " Hz to " << c.to << " Hz");
    auto first = sine(1000.0, 0.5, c.from, static_cast<size_t>(c.from));
    auto second = sine(1000.0, 0.5, c.to, static_cast<size_t>(c.to));
    BandLimitedResampler resampler;
    auto out = run(resampler, first, c.from, static_cast<size_t>(c.from / 50));
    auto rest = run(resampler, second, c.to, static_cast<size_t>(c.to / 50));
    EXPECT_EQ(out.size(), 16000u);
    EXPECT_EQ(rest.size(), 16000u);
    out.insert(out.end(), rest.begin(), rest.end());
    float peak = 0.0f;
    // Skips the first 50 ms, where the first stream starts, but covers the join at sample 16000. A
    // burst there would pass 0.55, which is 10 percent above the tone's own peak.
    for (size_t i = 800; i < out.size(); ++i) peak = std::max(peak, std::fabs(out[i]));
    EXPECT_LT(peak, 0.5f * 1.1f);
    // The new stream is clean after its own start.
    auto fit = fitTone(rest, 1000.0, 16000.0, 1600);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.005);
  }
}

TEST(BandLimitedResamplerTest, ResetStartsAfreshWithLeadingSilence) {
  auto tone = sine(1000.0, 0.5, 48000.0, 9600);
  BandLimitedResampler resampler;
  auto before = run(resampler, tone, 48000.0, 960);
  resampler.reset();
  auto after = run(resampler, tone, 48000.0, 960);
  // The comparison is exact, so reset has to clear everything that can affect the output, the
  // running count as well as the filter's history.
  EXPECT_EQ(before, after);
  // Without this a latency of zero would let the loop below pass without checking anything.
  ASSERT_GT(resampler.latencySamples(), 0);
  for (int64_t i = 0; i < resampler.latencySamples(); ++i) EXPECT_EQ(after[i], 0.0f) << i;
}

TEST(BandLimitedResamplerTest, CorrectionStretchesTheCountAndIsClampedTo1000Ppm) {
  struct Case {
    double ppm;
    double applied;
  };
  // Ten seconds give 160000 samples uncorrected. 500 ppm adds 80 and -300 ppm takes away 48, while
  // 5000 is held at 1000 and adds 160, not 800.
  const Case cases[] = {{500, 500}, {-300, -300}, {5000, 1000}, {-5000, -1000}};
  std::vector<float> in(48000 * 10, 0.1f);
  for (const auto& c : cases) {
    auto out = convert(in, 48000.0, 960, c.ppm);
    EXPECT_EQ(static_cast<double>(out.size()), std::round(160000.0 * (1 + c.applied * 1e-6)))
        << c.ppm;
  }
}

TEST(BandLimitedResamplerTest, VaryingCorrectionKeepsAToneContinuous) {
  const double rate = 48000.0;
  auto in = sine(1000.0, 0.5, rate, static_cast<size_t>(4 * rate));
  BandLimitedResampler resampler;
  std::vector<float> out;
  SampleBlock piece;
  double ppm = 0.0;
  std::mt19937 gen(11);
  std::uniform_real_distribution<double> step(-40.0, 40.0);
  for (size_t at = 0; at < in.size(); at += 960) {
    // The correction wanders by up to 40 ppm a block and is kept within the range the resampler
    // applies.
    ppm = std::clamp(ppm + step(gen), -1000.0, 1000.0);
    resampler.process(in.data() + at, 960, rate, ppm, piece);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  // No jump: a 0.5 sine at 1 kHz moves at most 0.197 per sample at 16 kHz.
  for (size_t i = 1600; i < out.size(); ++i) {
    ASSERT_LT(std::fabs(out[i] - out[i - 1]), 0.2f) << i;
  }
}

TEST(BandLimitedResamplerTest, SteadyCorrectionLowersAToneByItsPpmAndKeepsItClean) {
  for (double ppm : {700.0, -1000.0}) {
    auto in = sine(1000.0, 0.5, 48000.0, 96000);
    auto out = convert(in, 48000.0, 960, ppm);
    auto fit = fitTone(out, 1000.0 / (1.0 + ppm * 1e-6), 16000.0, 3200);
    EXPECT_NEAR(fit.amplitude, 0.5, 0.001) << ppm;
    EXPECT_LT(decibels(fit.residualRms / (0.5 * kFullScaleRms)), -80.0) << ppm;
  }
}

TEST(BandLimitedResamplerTest, RateOutsideItsRangeGivesNothing) {
  std::vector<float> in(960, 0.5f);
  // NaN is false in every ordered comparison, so a check that only asks whether the rate is too
  // low or too high would let it through.
  for (double rate : {0.0, -48000.0, std::nan(""), double{INFINITY}, 999.0, 1e9}) {
    BandLimitedResampler resampler;
    // Starts with one sample in it, so the test also shows that a refused call empties the output
    // and does not leave the last block to be used again.
    SampleBlock out{1.0f};
    resampler.process(in.data(), 960, rate, 0.0, out);
    EXPECT_TRUE(out.empty()) << rate;
  }
}

TEST(StretchStageTest, FactorOneAfterFollowingPassesEverySampleUnchanged) {
  auto tone = sine(3000.0, 0.7, 48000.0, 4000);
  StretchStage stage;
  // Gives the stage the first 1000 samples as history without asking for output. The first sample
  // processed then has its neighbours, and the output lines up with tone[1000].
  stage.follow(tone.data(), 1000);
  std::vector<float> out;
  SampleBlock piece;
  for (size_t at = 1000; at < tone.size(); at += 500) {
    stage.process(tone.data() + at, 500, 1.0, piece);
    out.insert(out.end(), piece.begin(), piece.end());
  }
  // The last three samples wait for the next block's look-ahead.
  ASSERT_EQ(out.size(), 3000u - 3);
  EXPECT_TRUE(std::equal(out.begin(), out.end(), tone.begin() + 1000));
}

}  // namespace
}  // namespace mivex
