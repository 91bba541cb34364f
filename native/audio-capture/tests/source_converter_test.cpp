/*
 * Checks how one source's strided float planes become a mono 16 kHz block, by comparing whole
 * blocks with references computed another way. Strided lays interleaved samples out as planes,
 * SourceConverter converts that view, and the expected block comes from the free resampling
 * functions or from a BandLimitedResampler fed the averaged channels. The last test covers the
 * frame count arithmetic alone.
 */
#include "core/source_converter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "core/globals.h"
#include "support/tone_analysis.h"

namespace mivex {
namespace {

// Interleaved frames, viewed as strided planes the way a backend hands them.
struct Strided {
  // The view points into planes and planes into samples, so the object has to stay in place while
  // its view is used. Six samples in 2 channels give 3 frames, with plane 1 starting at samples[1]
  // and a stride of 2.
  Strided(std::vector<float> frames, int64_t channels) : samples(std::move(frames)) {
    for (int64_t c = 0; c < channels; ++c) planes.push_back(samples.data() + c);
    view = {planes.data(), static_cast<int64_t>(samples.size()) / channels, channels, channels};
  }
  std::vector<float> samples;
  std::vector<const float*> planes;
  FrameView view;
};

TEST(SourceConverterTest, LinearKindIsTheBlockByBlockInterpolationBitForBit) {
  for (int64_t channels : {1, 2, 3}) {
    for (double rate : {48000.0, 44100.0, 22050.5}) {
      auto tone = test::sine(1234.5, 0.8, rate, static_cast<size_t>(channels * 882));
      Strided frames(tone, channels);
      SourceConverter converter(ResamplerKind::linear);
      SampleBlock out;
      // The reference takes no counterpart of the 500.0, so that argument must leave the linear
      // result unchanged.
      converter.convert(frames.view, rate, 500.0, out);
      EXPECT_EQ(out, toMono16k(tone.data(), frames.view.frames, channels, rate))
          << channels << " channels at " << rate;
    }
  }
}

TEST(SourceConverterTest, BandLimitedKindFiltersTheMixDown) {
  auto left = test::sine(1000.0, 0.5, 48000.0, 960 * 25);
  std::vector<float> stereo;
  // The right channel is silent, so the average of the two is exactly half the left one.
  for (float v : left) stereo.insert(stereo.end(), {v, 0.0f});
  Strided frames(stereo, 2);
  SourceConverter converter(ResamplerKind::bandLimited);
  BandLimitedResampler reference;
  SampleBlock out;
  SampleBlock expected;
  std::vector<float> half(left.size());
  for (size_t i = 0; i < left.size(); ++i) half[i] = left[i] * 0.5f;
  reference.process(half.data(), static_cast<int64_t>(half.size()), 48000.0, 0.0, expected);
  converter.convert(frames.view, 48000.0, 0.0, out);
  EXPECT_EQ(out, expected);
  EXPECT_EQ(converter.latencySamples(), reference.latencySamples());
}

TEST(SourceConverterTest, RateBeyondTheFiltersRangeIsInterpolated) {
  std::vector<float> mono(2000, 0.25f);
  Strided frames(mono, 1);
  SourceConverter converter(ResamplerKind::bandLimited);
  SampleBlock out;
  converter.convert(frames.view, 1.0e6, 0.0, out);
  EXPECT_EQ(out, resampleToMono16k(mono, 1.0e6));
}

TEST(SourceConverterTest, NoFramesOrNoChannelsGiveAnEmptyBlock) {
  std::vector<float> mono(10, 0.5f);
  const float* plane = mono.data();
  SourceConverter converter(ResamplerKind::bandLimited);
  // Starts with one value in it, so the check fails if convert returns early without clearing the
  // block.
  SampleBlock out{1.0f};
  for (FrameView view :
       {FrameView{nullptr, 10, 1, 1}, FrameView{&plane, 0, 1, 1}, FrameView{&plane, 10, 0, 1}}) {
    converter.convert(view, 16000.0, 0.0, out);
    EXPECT_TRUE(out.empty());
  }
}

TEST(TargetSamplesForTest, RoundsTheFramesToTheTargetRate) {
  // One frame at 48 kHz is 0.33 samples and gives 0, two are 0.67 and give 1. A zero or NaN rate
  // gives 0, and a result too large for int64_t is held at its maximum.
  const struct {
    uint64_t frames;
    double rate;
    int64_t samples;
  } cases[] = {{4800, 48000.0, 1600},
               {441, 44100.0, 160},
               {1, 48000.0, 0},
               {2, 48000.0, 1},
               {100, 8000.0, 200},
               {100, 0.0, 0},
               {100, std::nan(""), 0},
               {std::numeric_limits<uint64_t>::max(), 1.0, std::numeric_limits<int64_t>::max()}};
  for (const auto& c : cases) EXPECT_EQ(targetSamplesFor(c.frames, c.rate), c.samples) << c.frames;
}

}  // namespace
}  // namespace mivex
