/*
 * Checks how toMono16k and toMono16kPlanar average channels into one and resample to 16000 Hz, how
 * resampleToMono16k handles rate and length, and how rmsFloatPtr measures level. Hand-worked cases
 * run through both memory layouts: layOut arranges the samples and convert picks the function that
 * reads that arrangement. A second group compares random audio bit for bit with referenceConvert,
 * which spells out each rounding step. A change in operand order or precision can therefore fail
 * here even when the result sounds the same.
 */
#include "core/audio_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace mivex {
namespace {

enum class Layout { Interleaved, Planar };

// Frames given channel by channel; laid out in the layout under test.
std::vector<float> layOut(const std::vector<std::vector<float>>& frames, Layout layout) {
  // The first frame sets the channel count for all, so every frame must hold at least that many
  // values. With 2 frames of 2 channels, channel 1 of frame 0 goes to index 1 interleaved and to
  // index 2 planar.
  size_t channels = frames.empty() ? 0 : frames[0].size();
  std::vector<float> run(frames.size() * channels);
  for (size_t i = 0; i < frames.size(); ++i) {
    for (size_t c = 0; c < channels; ++c) {
      size_t at = layout == Layout::Interleaved ? i * channels + c : c * frames.size() + i;
      run[at] = frames[i][c];
    }
  }
  return run;
}

SampleBlock convert(Layout layout, const float* data, int64_t frames, int64_t channels,
                    double rate) {
  return layout == Layout::Interleaved ? toMono16k(data, frames, channels, rate)
                                       : toMono16kPlanar(data, frames, channels, rate);
}

struct MixCase {
  std::string name;
  std::vector<std::vector<float>> frames;
  double rate;
  SampleBlock expected;
};

class MixDownTest : public ::testing::TestWithParam<std::tuple<MixCase, Layout>> {};

TEST_P(MixDownTest, GivesExpectedSamples) {
  const auto& [c, layout] = GetParam();
  std::vector<float> run = layOut(c.frames, layout);
  // An empty case has no first frame to take a count from, so it passes as one channel.
  int64_t channels = c.frames.empty() ? 1 : static_cast<int64_t>(c.frames[0].size());
  SampleBlock out =
      convert(layout, run.data(), static_cast<int64_t>(c.frames.size()), channels, c.rate);
  ASSERT_EQ(out.size(), c.expected.size());
  for (size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << i;
}

// Each sample's value is its own index, so a resampled value reads directly as the input position
// it was taken from.
std::vector<std::vector<float>> monoRamp(int count) {
  std::vector<std::vector<float>> frames;
  for (int i = 0; i < count; ++i) frames.push_back({static_cast<float>(i)});
  return frames;
}

// Every case runs once per layout. At 8000 Hz two frames give four outputs at positions 0, 0.5, 1
// and 1.5; the last has no right neighbour and repeats 1.0. At 44100 Hz ten frames give 3.63, cut
// to 3, spaced 2.75625 apart.
INSTANTIATE_TEST_SUITE_P(
    Examples, MixDownTest,
    ::testing::Combine(
        ::testing::Values(
            MixCase{
                "MonoAtTargetRateUnchanged", {{0.1f}, {-0.2f}, {0.3f}}, 16000, {0.1f, -0.2f, 0.3f}},
            MixCase{"StereoAveraged", {{1.0f, 0.0f}, {0.5f, 0.5f}}, 16000, {0.5f, 0.5f}},
            MixCase{"ThreeChannelsDividedByThree", {{1.0f, 1.0f, 1.0f}}, 16000, {1.0f}},
            MixCase{"FiveChannels", {{1.0f, 2.0f, 3.0f, 4.0f, 5.0f}}, 16000, {3.0f}},
            MixCase{"UpsampledHoldsLastSample", {{0.0f}, {1.0f}}, 8000, {0.0f, 0.5f, 1.0f, 1.0f}},
            MixCase{"DecimatedByThree", monoRamp(12), 48000, {0.0f, 3.0f, 6.0f, 9.0f}},
            MixCase{"Fractional44k1", monoRamp(10), 44100, {0.0f, 2.75625f, 5.5125f}},
            MixCase{"SingleFrameAt48kIsEmpty", {{0.5f, 0.5f}}, 48000, {}}),
        ::testing::Values(Layout::Interleaved, Layout::Planar)),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here, and the layout suffix keeps
      // the two runs of a case distinct.
      return std::get<0>(info.param).name +
             (std::get<1>(info.param) == Layout::Interleaved ? "_Interleaved" : "_Planar");
    });

TEST(MixDownTest, PlanarRunFromExample) {
  // Channel 0 is {1.0, 0.5} and channel 1 is {0.0, 0.5}. Read as interleaved, the same run would
  // give {0.75, 0.25}, so a mix-up of layouts shows.
  const float run[] = {1.0f, 0.5f, 0.0f, 0.5f};
  EXPECT_EQ(toMono16kPlanar(run, 2, 2, 16000), (SampleBlock{0.5f, 0.5f}));
}

TEST(MixDownTest, NoFramesOrNoChannelsGiveEmptyBlock) {
  const float run[] = {1.0f, 1.0f};
  for (Layout layout : {Layout::Interleaved, Layout::Planar}) {
    EXPECT_TRUE(convert(layout, run, 0, 2, 16000).empty());
    EXPECT_TRUE(convert(layout, run, 2, 0, 16000).empty());
    EXPECT_TRUE(convert(layout, run, -1, 2, 16000).empty());
    EXPECT_TRUE(convert(layout, run, 2, -1, 16000).empty());
  }
}

TEST(ResampleTest, OutputCountDropsFraction) {
  struct Case {
    size_t frames;
    double rate;
    size_t count;
  };
  // 1024 frames at 48000 Hz make 341.33 samples and 441 at 32000 make 220.5, both cut down. 882 at
  // 44100 is exactly 320, so rounding in the ratio must not lose a sample.
  for (Case c : {Case{1024, 48000, 341}, Case{4800, 48000, 1600}, Case{441, 32000, 220},
                 Case{1, 48000, 0}, Case{882, 44100, 320}, Case{3, 8000, 6}}) {
    EXPECT_EQ(resampleToMono16k(SampleBlock(c.frames, 0.25f), c.rate).size(), c.count)
        << c.frames << " @ " << c.rate;
  }
}

TEST(ResampleTest, UnusableRatesGiveEmptyBlock) {
  const double inf = std::numeric_limits<double>::infinity();
  // The two tiny positive rates pass a plain "greater than zero" test: 16000 / denorm_min is
  // infinite, and 1e-300 gives a finite count far beyond int64_t.
  for (double rate : {0.0, -0.0, -48000.0, inf, -inf, std::nan(""),
                      std::numeric_limits<double>::denorm_min(), 1e-300}) {
    EXPECT_TRUE(resampleToMono16k(SampleBlock(64, 0.5f), rate).empty()) << rate;
  }
  EXPECT_TRUE(resampleToMono16k({}, 16000).empty());
}

// The arithmetic exactly as it must come out: single-precision sums and
// division, double positions, float interpolation.
SampleBlock referenceConvert(const std::vector<float>& run, int64_t frames, int64_t channels,
                             double rate, Layout layout) {
  std::vector<float> mono(static_cast<size_t>(frames));
  for (int64_t i = 0; i < frames; ++i) {
    float sum = 0.0f;
    for (int64_t c = 0; c < channels; ++c) {
      sum += run[static_cast<size_t>(layout == Layout::Interleaved ? i * channels + c
                                                                   : c * frames + i)];
    }
    mono[static_cast<size_t>(i)] = sum / static_cast<float>(channels);
  }
  double ratio = 16000.0 / rate;
  auto outCount = static_cast<int64_t>(ratio * static_cast<double>(frames));
  SampleBlock out;
  for (int64_t i = 0; i < outCount; ++i) {
    // Dividing by the ratio can round differently from multiplying by rate / 16000, so the form
    // matters for a bit-exact match.
    double pos = static_cast<double>(i) / ratio;
    auto k = static_cast<int64_t>(pos);
    float a = k < frames ? mono[static_cast<size_t>(k)] : 0.0f;
    // The last frame has no successor and interpolates towards itself, which holds its value.
    float b = k + 1 < frames ? mono[static_cast<size_t>(k + 1)] : a;
    auto frac = static_cast<float>(pos - static_cast<double>(k));
    // volatile keeps the product rounded on its own: a fused multiply-add
    // would round once and give other samples.
    volatile float p = (b - a) * frac;
    out.push_back(a + p);
  }
  return out;
}

// Bit for bit, over random audio and the shapes that live capture delivers.
TEST(ConvertBitExactTest, MatchesReferenceArithmetic) {
  // The fixed seed repeats the same audio on each run, so a mismatch can be reproduced.
  std::mt19937 gen(7);
  std::uniform_real_distribution<float> dist(-1.5f, 1.5f);
  struct Shape {
    int64_t frames;
    int64_t channels;
    double rate;
  };
  for (Shape s : {Shape{960, 2, 48000}, Shape{4096, 2, 48000}, Shape{882, 1, 44100},
                  Shape{4096, 1, 44100}, Shape{480, 3, 24000}, Shape{1000, 4, 96000},
                  Shape{333, 6, 22050}, Shape{160, 8, 8000}, Shape{512, 2, 16000}}) {
    std::vector<float> run(static_cast<size_t>(s.frames * s.channels));
    for (float& v : run) v = dist(gen);
    // One random run serves both layouts; it is simply a different signal under each reading.
    for (Layout layout : {Layout::Interleaved, Layout::Planar}) {
      SampleBlock got = convert(layout, run.data(), s.frames, s.channels, s.rate);
      SampleBlock want = referenceConvert(run, s.frames, s.channels, s.rate, layout);
      // Must stop the test on a mismatch, because memcmp below reads got.size() floats from both
      // blocks.
      ASSERT_EQ(got.size(), want.size());
      // Comparing bytes tells -0 from +0 and allows no tolerance, unlike EXPECT_FLOAT_EQ.
      EXPECT_EQ(std::memcmp(got.data(), want.data(), got.size() * sizeof(float)), 0)
          << s.frames << "x" << s.channels << " @ " << s.rate;
    }
  }
}

// At the target rate the block passes the same arithmetic, not a copy.
TEST(ConvertBitExactTest, TargetRateStillInterpolates) {
  const float inf = std::numeric_limits<float>::infinity();
  SampleBlock out = resampleToMono16k({-0.0f, -0.0f, inf, inf}, 16000);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_FALSE(std::signbit(out[0]));                                   // -0 + (+0 * 0)
  for (size_t i = 1; i < 4; ++i) EXPECT_TRUE(std::isnan(out[i])) << i;  // (inf - x) * 0
}

TEST(RmsFloatPtrTest, RootMeanSquareInDouble) {
  const float values[] = {3.0f, 4.0f};
  // The square root of (9 + 16) / 2. An empty run must give 0 rather than the NaN of 0 / 0.
  EXPECT_FLOAT_EQ(rmsFloatPtr(values, 2), 3.5355339f);
  EXPECT_EQ(rmsFloatPtr(values, 0), 0.0f);
  // Squares of large floats overflow single precision but not double.
  const float large[] = {3e20f, 4e20f};
  EXPECT_FLOAT_EQ(rmsFloatPtr(large, 2), 3.5355339e20f);
}

}  // namespace
}  // namespace mivex
