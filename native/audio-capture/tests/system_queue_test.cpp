#include "core/system_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace mivex {
namespace {

using namespace std::chrono_literals;
using Time = SystemQueue::Time;
constexpr int64_t kTarget = SystemQueue::kTargetSamples;

const Time kT0 = Time{} + 1h;

std::vector<float> ramp(int64_t first, int64_t count) {
  std::vector<float> v(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) v[static_cast<size_t>(i)] = static_cast<float>(first + i);
  return v;
}

TEST(SystemQueueTest, MixesNothingUntilTheTargetIsQueuedBeyondTheBlock) {
  SystemQueue queue;
  queue.push(ramp(0, kTarget + 319).data(), kTarget + 319, kT0);
  EXPECT_EQ(queue.takeForBlock(320, kT0).count, 0);
  queue.push(ramp(kTarget + 319, 1).data(), 1, kT0);
  SystemQueue::Take take = queue.takeForBlock(320, kT0);
  EXPECT_EQ(take.count, 320);
  EXPECT_EQ(take.inserted, 0);
  EXPECT_EQ(queue.front()[0], 0.0f);
}

TEST(SystemQueueTest, CapKeepsTheNewest8000) {
  for (int64_t pushed : {int64_t{10000}, int64_t{8000}, int64_t{7999}}) {
    SCOPED_TRACE(pushed);
    SystemQueue queue;
    EXPECT_EQ(queue.push(ramp(0, pushed).data(), pushed, kT0), std::max<int64_t>(0, pushed - 8000));
    EXPECT_EQ(queue.depth(), std::min<int64_t>(pushed, 8000));
    EXPECT_EQ(queue.front()[0], static_cast<float>(std::max<int64_t>(0, pushed - 8000)));
  }
}

TEST(SystemQueueTest, SystemPacingKeepsTheTargetAndOneMicrophoneBlock) {
  SystemQueue queue;
  queue.push(ramp(0, kTarget + 319).data(), kTarget + 319, kT0);
  EXPECT_EQ(queue.surplus(320), 0);
  queue.push(ramp(0, 321).data(), 321, kT0);
  EXPECT_EQ(queue.surplus(320), 320);
  EXPECT_EQ(queue.surplus(160), 480);
}

TEST(SystemQueueTest, RunningDryMixesWhatIsLeftAndWaitsForTheTargetAgain) {
  SystemQueue queue;
  queue.push(ramp(0, kTarget + 320).data(), kTarget + 320, kT0);
  queue.consume(queue.takeForBlock(320, kT0).count, kT0);
  SystemQueue::Take take = queue.takeForBlock(kTarget + 100, kT0);
  EXPECT_EQ(take.count, kTarget);
  EXPECT_EQ(take.inserted, 0);  // the correction was not at its limit: the source paused
  queue.consume(take.count, kT0);
  EXPECT_FALSE(queue.primed());
  queue.push(ramp(0, 320).data(), 320, kT0 + 20ms);
  EXPECT_EQ(queue.takeForBlock(320, kT0 + 20ms).count, 0);
}

TEST(SystemQueueTest, FirstBlockKeepsTheNewestTargetAndItsOwnLength) {
  SystemQueue queue;
  queue.push(ramp(0, 3000).data(), 3000, kT0);
  queue.trimForFirstBlock(320, kT0);
  EXPECT_EQ(queue.depth(), kTarget + 320);
  EXPECT_EQ(queue.front()[0], static_cast<float>(3000 - kTarget - 320));
  EXPECT_EQ(queue.takeForBlock(320, kT0).count, 320);
}

// A burst that leaves the depth far above its set point for good is cut at once, not
// worked off over minutes of lag.
TEST(SystemQueueTest, LastingExcessIsCutBackToTheTarget) {
  SystemQueue queue;
  queue.push(ramp(0, kTarget + 320).data(), kTarget + 320, kT0);
  Time now = kT0;
  int64_t cut = 0;
  for (int block = 0; block < 500 && cut == 0; ++block) {
    now += 20ms;
    const int64_t count = block == 150 ? 320 + 3000 : 320;  // after the set point is learnt
    queue.push(ramp(0, count).data(), count, now);
    SystemQueue::Take take = queue.takeForBlock(320, now);
    EXPECT_EQ(take.inserted, 0);
    cut += take.cut;
    queue.consume(take.count, now);
  }
  EXPECT_GT(cut, 3000);
  EXPECT_EQ(queue.depth(), kTarget - 320);
}

// Two devices on clocks that differ: the microphone takes 320-sample blocks on its
// clock; the system source delivers 20 ms fragments late by up to 8 ms of jitter,
// resampled with the correction applied. The correction must settle on the drift
// without one sample cut or inserted, and hold the depth (the system audio's lag).
struct DriftResult {
  int64_t lost = 0;
  double finalPpm = 0.0;
  double meanPpm = 0.0;    // over the last 100 s
  double ppmSpread = 0.0;  // largest distance from that mean there
  double minDepth = 1e9;   // smoothed, after the first 10 s
  double maxDepth = -1e9;
  double maxPpmStep = 0.0;
};

DriftResult simulate(double micPpm, double seconds) {
  SystemQueue queue;
  std::mt19937 gen(5);
  std::uniform_real_distribution<double> jitter(0.0, 0.008);
  const double micPeriod = 0.02 / (1.0 + micPpm * 1e-6);
  double nextMic = 0.011;
  int64_t fragment = 0;
  double nextSystem = jitter(gen);
  double resamplerPhase = 0.0;
  double depthAt10 = 0.0;
  DriftResult r;
  auto at = [](double s) {
    return kT0 + std::chrono::duration_cast<Time::duration>(std::chrono::duration<double>(s));
  };
  double lastPpm = 0.0;
  std::vector<double> tail;
  while (nextMic < seconds) {
    if (nextSystem < nextMic) {
      resamplerPhase += 320.0 * (1.0 + queue.correctionPpm() * 1e-6);
      const auto count = static_cast<int64_t>(resamplerPhase);
      resamplerPhase -= static_cast<double>(count);
      r.lost += queue.push(ramp(0, count).data(), count, at(nextSystem));
      ++fragment;
      nextSystem = 0.02 * static_cast<double>(fragment) + jitter(gen);
      continue;
    }
    SystemQueue::Take take = queue.takeForBlock(320, at(nextMic));
    queue.consume(take.count, at(nextMic));
    if (nextMic > 1.0) r.lost += take.inserted + take.cut;
    r.maxPpmStep = std::max(r.maxPpmStep, std::fabs(queue.correctionPpm() - lastPpm));
    lastPpm = queue.correctionPpm();
    if (nextMic > seconds - 100.0) tail.push_back(lastPpm);
    if (nextMic > 10.0) {
      if (depthAt10 == 0.0) depthAt10 = queue.smoothedDepth();
      r.minDepth = std::min(r.minDepth, queue.smoothedDepth() - depthAt10);
      r.maxDepth = std::max(r.maxDepth, queue.smoothedDepth() - depthAt10);
    }
    nextMic += micPeriod;
  }
  r.finalPpm = queue.correctionPpm();
  for (double ppm : tail) r.meanPpm += ppm / static_cast<double>(tail.size());
  for (double ppm : tail) r.ppmSpread = std::max(r.ppmSpread, std::fabs(ppm - r.meanPpm));
  return r;
}

TEST(SystemQueueTest, CorrectionFollowsClockDriftWithoutLoss) {
  for (double drift : {300.0, -300.0, 0.0, 700.0, -900.0}) {
    SCOPED_TRACE(drift);
    DriftResult r = simulate(drift, 600.0);
    EXPECT_EQ(r.lost, 0);
    EXPECT_NEAR(r.meanPpm, drift, 15.0);
    EXPECT_LT(r.ppmSpread, 50.0);  // under 8 ms of jitter
    // 20 ms either way at 16 kHz.
    EXPECT_GT(r.minDepth, -320.0);
    EXPECT_LT(r.maxDepth, 320.0);
    EXPECT_LE(r.maxPpmStep, 10.0);
  }
}

TEST(SystemQueueTest, CorrectionNeverPassesItsLimit) {
  DriftResult r = simulate(3000.0, 120.0);
  EXPECT_DOUBLE_EQ(r.finalPpm, SystemQueue::kMaxCorrectionPpm);
  EXPECT_GT(r.lost, 0);  // the last resort, counted
}

}  // namespace
}  // namespace mivex
