#include "core/warm_rings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

namespace mivex {
namespace {

using namespace std::chrono_literals;

// 20 ms blocks whose samples count up, so what is kept shows which frames they were.
class Feeder {
 public:
  Feeder(WarmRings& rings, uint32_t rate, uint32_t channels)
      : rings_(rings), format_{SampleFormat::float32, rate, channels} {}

  WarmRings::Turn block(SourceKind kind, uint64_t lost = 0) {
    const uint32_t frames = format_.rate / 50;
    samples_.clear();
    for (uint32_t f = 0; f < frames * format_.channels; ++f)
      samples_.push_back(static_cast<float>(next_++));
    MutexLock hold(rings_.lock());
    return rings_.onBlock(kind, {format_, samples_.data(), frames, lost});
  }

 private:
  WarmRings& rings_;
  StreamFormat format_;
  std::vector<float> samples_;
  int next_ = 0;
};

std::vector<WarmRings::Block> takeAll(WarmRings& rings) {
  MutexLock hold(rings.lock());
  return rings.takeAll();
}

TEST(WarmRingsTest, KeepsExactlyTheSpanAndTheLossesInsideIt) {
  WarmRings rings(100ms);
  Feeder mic(rings, 48000, 2);
  EXPECT_EQ(mic.block(SourceKind::microphone), WarmRings::Turn::live) << "not warm yet";
  rings.keep();
  EXPECT_EQ(mic.block(SourceKind::microphone, 7), WarmRings::Turn::kept);  // falls out
  for (int k = 0; k < 5; ++k) mic.block(SourceKind::microphone);
  mic.block(SourceKind::microphone, 11);  // inside, in the last block
  // 7 blocks of 960 frames kept as 6 or so; release cuts to 4800 frames exactly.
  EXPECT_EQ(rings.release(SourceKind::microphone), 100);
  EXPECT_EQ(mic.block(SourceKind::microphone), WarmRings::Turn::drainFirst);
  const std::vector<WarmRings::Block> held = takeAll(rings);
  uint64_t frames = 0;
  uint64_t lost = 0;
  for (const auto& block : held) {
    frames += block.frames;
    lost += block.lostFrames;
    EXPECT_EQ(block.samples.size(), 2u * block.frames);
  }
  EXPECT_EQ(frames, 4800u);
  EXPECT_EQ(lost, 11u);
  // The newest 4800 of the 8 blocks' frames (the live one first): the first kept is
  // frame 7680 - 4800, the last frame 7679.
  ASSERT_FALSE(held.empty());
  EXPECT_EQ(held.front().samples.front(), 2.0f * (8 * 960 - 4800));
  EXPECT_EQ(held.back().samples.back(), 2.0f * 8 * 960 - 1);
  EXPECT_EQ(mic.block(SourceKind::microphone), WarmRings::Turn::live) << "drained: live";
}

// What a source's server still holds comes live after the ring: the ring keeps the
// newest frames of the span less that, and the release counts both.
TEST(WarmRingsTest, LeavesRoomForWhatTheServerStillHolds) {
  struct Case {
    int blocks;  // of 20 ms delivered while warm
    std::chrono::microseconds held;
    uint64_t keptFrames;  // at 16 kHz, of a 100 ms span
    int64_t releasedMs;
  };
  for (const Case& c : {Case{7, 0ms, 1600, 100}, Case{7, 30ms, 1120, 100}, Case{2, 30ms, 640, 70},
                        Case{7, 100ms, 0, 100}, Case{7, 250ms, 0, 100}}) {
    SCOPED_TRACE(testing::Message() << c.blocks << " blocks, " << c.held.count() << " us held");
    WarmRings rings(100ms);
    Feeder mic(rings, 16000, 1);
    Feeder system(rings, 48000, 2);
    rings.keep();
    for (int k = 0; k < c.blocks; ++k) {
      mic.block(SourceKind::microphone);
      system.block(SourceKind::monitor);
    }
    EXPECT_EQ(rings.release(SourceKind::microphone, {c.held, 0ms}), c.releasedMs);
    uint64_t micFrames = 0;
    uint64_t systemFrames = 0;
    float last = -1;
    for (const auto& block : takeAll(rings)) {
      if (block.kind == SourceKind::monitor) {
        systemFrames += block.frames;
        continue;
      }
      micFrames += block.frames;
      last = block.samples.back();
    }
    EXPECT_EQ(micFrames, c.keptFrames);
    if (c.keptFrames > 0) {
      EXPECT_EQ(last, static_cast<float>(c.blocks * 320 - 1)) << "the newest";
    }
    EXPECT_EQ(systemFrames, std::min(c.blocks * 960u, 4800u)) << "its server held nothing";
  }
}

TEST(WarmRingsTest, BothSourcesComeBackInTheOrderTheyArrived) {
  WarmRings rings(1000ms);
  Feeder mic(rings, 16000, 1);
  Feeder system(rings, 48000, 2);
  rings.keep();
  for (int k = 0; k < 4; ++k) {
    system.block(SourceKind::monitor);
    mic.block(SourceKind::microphone);
  }
  EXPECT_EQ(rings.release(SourceKind::monitor), 80);
  const std::vector<WarmRings::Block> held = takeAll(rings);
  ASSERT_EQ(held.size(), 8u);
  for (size_t k = 1; k < held.size(); ++k) EXPECT_LE(held[k - 1].arrived, held[k].arrived);
  EXPECT_EQ(held.front().kind, SourceKind::monitor);
}

TEST(WarmRingsTest, ANewFormatOrCloseBeginsAnew) {
  WarmRings rings(1000ms);
  Feeder at48(rings, 48000, 1);
  Feeder at44(rings, 44100, 1);
  rings.keep();
  at48.block(SourceKind::microphone);
  at44.block(SourceKind::microphone);
  EXPECT_EQ(rings.release(SourceKind::microphone), 20);
  EXPECT_EQ(takeAll(rings).size(), 1u);
  rings.keep();
  at48.block(SourceKind::microphone);
  rings.close();
  EXPECT_EQ(at48.block(SourceKind::microphone), WarmRings::Turn::live);
  EXPECT_EQ(rings.release(SourceKind::microphone), 0) << "nothing kept, nothing released";
  // With no span nothing is kept, yet a START still turns the blocks live.
  WarmRings none(0ms);
  Feeder any(none, 48000, 1);
  none.keep();
  EXPECT_EQ(any.block(SourceKind::microphone), WarmRings::Turn::kept);
  EXPECT_EQ(none.release(SourceKind::microphone), 0);
  EXPECT_TRUE(takeAll(none).empty());
}

}  // namespace
}  // namespace mivex
