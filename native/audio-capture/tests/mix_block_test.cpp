/*
 * Checks the mixing of microphone and system audio into 16-bit samples, with the clip count, peak
 * and sums of squares that come with it. Small blocks are compared with numbers worked out by
 * hand, larger ones with toInt16Sample or with reference(), a plain loop that handles one sample
 * at a time. The last test feeds such sums to LevelWindow, which turns them into a line of levels
 * once enough samples have gone by.
 */
#include "core/mix_block.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "core/number_format.h"
#include "core/sample_conversion.h"
#include "support/captured_streams.h"

namespace mivex {
namespace {

struct Mixed {
  std::vector<int16_t> pcm;
  MixSums sums;
};

// A null mic means system audio alone. n is the length of the block and a the number of system
// samples added to its start, so mic must hold n samples and sys at least a; the callers keep a
// within n.
Mixed mix(const SampleBlock* mic, int64_t n, const SampleBlock& sys, int64_t a) {
  std::vector<uint8_t> bytes(static_cast<size_t>(2 * n));
  Mixed out;
  out.sums = mixBlock(mic ? mic->data() : nullptr, n, sys.data(), a, bytes.data());
  out.pcm = test::int16Samples(std::string(bytes.begin(), bytes.end()));
  return out;
}

// The sample-by-sample rule: the sum in single precision, counted, tracked, converted.
Mixed reference(const SampleBlock* mic, int64_t n, const SampleBlock& sys, int64_t a) {
  Mixed out;
  for (int64_t j = 0; j < n; ++j) {
    float m = (mic ? (*mic)[j] : 0.0f) + (j < a ? sys[j] : 0.0f);
    float mag = std::fabs(m);
    // Exactly 1.0 is not clipped. A NaN fails both comparisons, so it is neither counted nor taken
    // as the maximum, though it is still converted. The sums of squares are not filled in here.
    out.sums.clipped += mag > 1.0f;
    if (mag > out.sums.maxAbs) out.sums.maxAbs = mag;
    out.pcm.push_back(toInt16Sample(m));
  }
  return out;
}

TEST(MixBlockTest, SumsSystemIntoTheStartOfTheBlockAndClips) {
  const SampleBlock mic = {0.8f, -1.0f, -1.5f, 0.25f};
  const SampleBlock sys = {0.5f, 0.25f};
  struct Case {
    const SampleBlock* mic;
    int64_t a;
    std::vector<int16_t> pcm;
    int64_t clipped;
    float maxAbs;
  };
  // In the first row 0.8 + 0.5 = 1.3 and -1.5 are clipped while -1.0 is not, giving a count of 2.
  // With a = 2 the second sample becomes -1.0 + 0.25 = -0.75, or -24575.
  const Case cases[] = {
      {&mic, 1, {32767, -32767, -32767, 8191}, 2, 1.5f},
      {&mic, 0, {26213, -32767, -32767, 8191}, 1, 1.5f},
      {&mic, 2, {32767, -24575, -32767, 8191}, 2, 1.5f},
      {nullptr, 2, {16383, 8191, 0, 0}, 0, 0.5f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    Mixed out = mix(c.mic, 4, sys, c.a);
    EXPECT_EQ(out.pcm, c.pcm);
    EXPECT_EQ(out.sums.clipped, c.clipped);
    EXPECT_EQ(out.sums.maxAbs, c.maxAbs);
  }
  // NaN comes out as full scale, yet leaves the maximum at zero.
  Mixed nan = mix(nullptr, 2, SampleBlock{std::nanf(""), 0.0f}, 2);
  EXPECT_EQ(nan.pcm, (std::vector<int16_t>{32767, 0}));
  EXPECT_EQ(nan.sums.maxAbs, 0.0f);
}

TEST(MixBlockTest, SquaresAreSummedPerSourceOverWhatEachGave) {
  const SampleBlock mic = {0.5f, 0.5f, -0.5f};
  const SampleBlock sys = {0.25f, 0.25f, 0.25f};
  // Only two of the three system samples are mixed, so 2 * 0.0625 = 0.125 is summed. These values
  // are exact in binary, which allows comparison without a tolerance.
  Mixed out = mix(&mic, 3, sys, 2);
  EXPECT_EQ(out.sums.micSq, 0.75);
  EXPECT_EQ(out.sums.sysSq, 0.125);
  out = mix(nullptr, 3, sys, 3);
  EXPECT_EQ(out.sums.micSq, 0.0);
  EXPECT_EQ(out.sums.sysSq, 0.1875);
}

// The mixed stream must convert exactly as the shared 16-bit rule does, on
// edge values and on a sweep over the whole float range, from either source alone.
TEST(MixBlockTest, OutputMatchesTheSixteenBitRule) {
  const float inf = std::numeric_limits<float>::infinity();
  SampleBlock values = {1.0f,
                        -1.0f,
                        2.0f,
                        -2.0f,
                        inf,
                        -inf,
                        std::nanf(""),
                        -std::nanf(""),
                        0.0f,
                        -0.0f,
                        0.5f,
                        -0.5f,
                        0.75f,
                        std::nextafter(1.0f, 0.0f),
                        std::nextafter(-1.0f, 0.0f),
                        1e-38f,
                        -1e-45f};
  // The step is 0x10001, so the upper and lower 16 bits run together through all 65536 values,
  // covering every sign and exponent. The counter needs 64 bits: a 32-bit one could never exceed
  // the limit, and the loop would not end.
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 65537) {
    auto b = static_cast<uint32_t>(bits);
    float v;
    std::memcpy(&v, &b, sizeof v);
    values.push_back(v);
  }
  const auto n = static_cast<int64_t>(values.size());
  for (bool fromMic : {true, false}) {
    Mixed out = fromMic ? mix(&values, n, {}, 0) : mix(nullptr, n, values, n);
    ASSERT_EQ(out.pcm.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      ASSERT_EQ(out.pcm[i], toInt16Sample(values[i])) << i << ": " << values[i];
    }
  }
}

// Long blocks with edge values anywhere: output, clip count and maximum as the
// sample-by-sample rule gives them, with the system audio covering none, part or all.
TEST(MixBlockTest, LongBlocksMixAsSampleBySample) {
  const float inf = std::numeric_limits<float>::infinity();
  // An infinity that gets into the mix fixes the maximum at infinity, so the second set has none
  // and lets a finite maximum be compared.
  const std::vector<std::vector<float>> edgeSets = {
      {1.0f, -1.0f, 0.7f, -0.7f, inf, -inf, std::nanf(""), 1.5f, -0.0f},
      {1.0f, -1.0f, 1.25f, -1.75f, std::nanf(""), -0.0f, 0.5f}};
  for (const auto& edges : edgeSets) {
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
    // Neither 1003 nor the partial length 517 is a multiple of 4, so code that works on groups of
    // samples must also get the remainder right.
    SampleBlock mic(1003);
    SampleBlock sys(1003);
    for (float& v : mic) v = dist(gen);
    for (float& v : sys) v = dist(gen);
    for (size_t i = 0; i < mic.size(); i += 7) mic[i] = edges[i % edges.size()];
    for (size_t i = 3; i < sys.size(); i += 5) sys[i] = edges[i % edges.size()];
    for (int64_t a : {int64_t{0}, int64_t{517}, int64_t{1003}}) {
      for (const SampleBlock* m :
           {static_cast<const SampleBlock*>(&mic), static_cast<const SampleBlock*>(nullptr)}) {
        SCOPED_TRACE(std::to_string(a) + (m ? " with mic" : " alone"));
        Mixed want = reference(m, 1003, sys, a);
        Mixed out = mix(m, 1003, sys, a);
        EXPECT_EQ(out.pcm, want.pcm);
        EXPECT_EQ(out.sums.clipped, want.sums.clipped);
        // Compared as text with four decimals, so a smaller difference in the peak does not count.
        EXPECT_EQ(formatFixed(out.sums.maxAbs, 4), formatFixed(want.sums.maxAbs, 4));
      }
    }
  }
}

TEST(LevelWindowTest, ClosesOnTheFirstBlockReachingTheWindowAndStartsEmpty) {
  // 15 * 1024 = 15360 stays below 16000 and 16 * 1024 = 16384 reaches it. Each level is the root
  // of the mean over that source's own samples: the system's 512 per block give 0.25, where
  // dividing by 1024 would give 0.17678. A source without samples in the window reads as zero.
  LevelWindow window(16000);
  MixSums both;
  both.micSq = 1024 * 0.25;
  both.sysSq = 512 * 0.0625;
  MixSums micOnly;
  micOnly.micSq = 1024 * 0.25;
  std::vector<std::string> lines;
  for (int push = 1; push <= 32; ++push) {
    std::string line = push <= 16 ? window.add(both, 1024, 512) : window.add(micOnly, 1024, 0);
    if (!line.empty()) lines.push_back(std::to_string(push) + " " + line);
  }
  // 16 blocks of 1024 close the first window (15 do not); the next starts empty.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "16 {\"type\":\"levels\",\"mic\":0.50000,\"system\":0.25000}\n",
                       "32 {\"type\":\"levels\",\"mic\":0.50000,\"system\":0.00000}\n"}));
}

}  // namespace
}  // namespace mivex
