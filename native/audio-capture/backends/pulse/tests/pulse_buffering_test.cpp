#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "backends/pulse/delivery_clock.h"
#include "backends/pulse/frame_assembler.h"
#include "backends/pulse/stream_buffering.h"

namespace mivex {
namespace {

TEST(FragmentFrames, IsTwentyMillisecondsAtTheUsualRates) {
  const std::pair<uint32_t, uint32_t> cases[] = {{48000, 960}, {44100, 882}, {32000, 640},
                                                 {16000, 320}, {8000, 160},  {10, 1}};
  for (auto [rate, frames] : cases) EXPECT_EQ(fragmentFrames(rate, 20), frames) << rate;
  EXPECT_EQ(fragmentFrames(44100, 40), 1764u);
  EXPECT_EQ(fragmentFrames(192000, 100), 19200u);
}

TEST(FragmentMs, SettingTakesWholeTensOfMillisecondsUpTo100AndNothingElse) {
  const std::optional<uint32_t> none;
  const std::pair<const char*, std::optional<uint32_t>> cases[] = {
      {nullptr, none}, {"", none},
      {"40", 40},      {"10", 10},
      {"100", 100},    {"0", none},
      {"110", none},   {"25", none},
      {" 40", none},   {"40ms", none},
      {"-40", none},   {"4e1", none},
      {"040", 40},     {"99999999999999999999", none}};
  for (auto [value, ms] : cases) {
    EXPECT_EQ(fragmentMsSetting(value), ms) << (value ? value : "unset");
  }
}

struct AssemblyCase {
  const char* name;
  size_t blockBytes;
  std::vector<size_t> chunks;  // 0 in this list marks a hole of 3 bytes
  size_t expectedBlocks;
};

class FrameAssemblerCases : public testing::TestWithParam<AssemblyCase> {};

// Bytes count up from 1 so every block can be checked against its position in the stream;
// holes read as zeros and still count as stream bytes.
TEST_P(FrameAssemblerCases, KeepsEveryByteInOrder) {
  const auto& c = GetParam();
  FrameAssembler assembler(c.blockBytes);
  std::vector<uint8_t> expected;
  std::vector<uint8_t> emitted;
  size_t blocks = 0;
  uint8_t next = 1;
  for (size_t chunk : c.chunks) {
    std::vector<uint8_t> bytes;
    if (chunk == 0) {
      bytes.assign(3, 0);
      expected.insert(expected.end(), bytes.begin(), bytes.end());
      // A null pointer with a length stands for a hole: the assembler has to supply the 3 zero
      // bytes itself.
      assembler.append(nullptr, 3, [&](const uint8_t* b) {
        emitted.insert(emitted.end(), b, b + c.blockBytes);
        ++blocks;
      });
      continue;
    }
    for (size_t i = 0; i < chunk; ++i) bytes.push_back(next++);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
    assembler.append(bytes.data(), bytes.size(), [&](const uint8_t* b) {
      emitted.insert(emitted.end(), b, b + c.blockBytes);
      ++blocks;
    });
  }
  EXPECT_EQ(blocks, c.expectedBlocks);
  // Bytes that do not fill a block stay in the assembler, so they are cut from the expectation:
  // RemainderKept appends 7 bytes, gets one block of 4 and compares just those 4.
  expected.resize(blocks * c.blockBytes);
  EXPECT_EQ(emitted, expected);
}

// Expected counts are the total bytes divided by the block size, rounded down: ChunkSpanningBlocks
// has 3 + 10 = 13 bytes and so 3 blocks of 4, HoleIsSilence 2 + 3 + 3 = 8 and so 2.
INSTANTIATE_TEST_SUITE_P(Cases, FrameAssemblerCases,
                         testing::Values(AssemblyCase{"ExactBlocks", 4, {4, 4}, 2},
                                         AssemblyCase{"SmallChunks", 4, {1, 2, 3, 2}, 2},
                                         AssemblyCase{"ChunkSpanningBlocks", 4, {3, 10}, 3},
                                         AssemblyCase{"RemainderKept", 4, {5, 2}, 1},
                                         AssemblyCase{"HoleIsSilence", 4, {2, 0, 3}, 2},
                                         AssemblyCase{"NothingYet", 8, {7}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameAssembler, ResetDropsAPartialBlock) {
  FrameAssembler assembler(2);
  const uint8_t first[] = {9};
  const uint8_t second[] = {1, 2};
  std::vector<uint8_t> emitted;
  auto collect = [&](const uint8_t* b) { emitted.insert(emitted.end(), b, b + 2); };
  assembler.append(first, 1, collect);
  // Without the reset the 9 would open the next block and the callback would see {9, 1}.
  assembler.reset();
  assembler.append(second, 2, collect);
  EXPECT_EQ(emitted, (std::vector<uint8_t>{1, 2}));
}

// Whole blocks lying aligned in a chunk are handed on where they lie; a misaligned
// one is copied, so every block can be read as floats.
TEST(FrameAssembler, HandsAlignedBlocksOnInPlaceAndCopiesMisalignedOnes) {
  // The extra byte leaves room to read two whole floats from chunk + 1 as well.
  alignas(float) uint8_t chunk[2 * sizeof(float) + 1] = {};
  FrameAssembler assembler(sizeof(float));
  std::vector<const uint8_t*> blocks;
  auto collect = [&](const uint8_t* b) { blocks.push_back(b); };
  assembler.append(chunk, 2 * sizeof(float), collect);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], chunk);
  EXPECT_EQ(blocks[1], chunk + sizeof(float));
  // The same buffer shifted by one byte: neither block is aligned for a float now, so the pointers
  // must lead to a copy elsewhere.
  assembler.append(chunk + 1, 2 * sizeof(float), collect);
  ASSERT_EQ(blocks.size(), 4u);
  for (const uint8_t* b : blocks) EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(float), 0u);
}

// The turns of a loop thread over a source of 1000 frames a second, read in fragments of
// 20: (time, frames handed on so far) as DeliveryClock sees them.
class LoopTimeline {
 public:
  static constexpr uint64_t kRate = 1000;

  // Each turn hands on what the server has.
  LoopTimeline& steady(double seconds) {
    for (uint64_t end = now_ + usec(seconds); now_ < end;) turn(20'000);
    return *this;
  }
  // The loop stands still; the server keeps kept seconds of what the source produced
  // meanwhile, and hands it on a fragment a turn once the loop runs again.
  LoopTimeline& stall(double seconds, double kept, uint64_t backlogTurnUsec = 1000) {
    now_ += usec(seconds);
    missing_ += frames(seconds - kept);
    while (handed_ < due()) turn(backlogTurnUsec, true);
    return *this;
  }
  // The loop turns (its beat) while the source delivers nothing: it produced nothing, or
  // it held back what it then hands on at once (burst).
  LoopTimeline& sourceSilent(double seconds, bool burst) {
    const uint64_t before = due();
    for (uint64_t end = now_ + usec(seconds); now_ < end;) {
      now_ += DeliveryClock::kBeatUsec;
      turns_.emplace_back(now_, handed_);
    }
    if (!burst) missing_ += due() - before;
    while (handed_ < due()) turn(100, true);
    return *this;
  }

  uint64_t dropped() const {
    DeliveryClock clock(kRate, 2 * 20 + kRate / 20);
    uint64_t dropped = 0;
    for (auto [at, handed] : turns_) dropped += clock.observe(at, handed);
    return dropped;
  }

 private:
  static constexpr uint64_t kStartUsec = 1'000'000;
  static uint64_t usec(double seconds) { return static_cast<uint64_t>(seconds * 1e6); }
  static uint64_t frames(double seconds) { return static_cast<uint64_t>(seconds * kRate); }
  // What the server has had from the source by now.
  uint64_t due() const { return (now_ - kStartUsec) * kRate / 1'000'000 - missing_; }
  // A turn after this long; a backlog is handed on one fragment a turn.
  void turn(uint64_t after, bool oneFragment = false) {
    now_ += after;
    handed_ = oneFragment ? std::min(due(), handed_ + 20) : due();
    turns_.emplace_back(now_, handed_);
  }

  uint64_t now_ = kStartUsec;
  uint64_t handed_ = 0;
  uint64_t missing_ = 0;  // produced by no one, or dropped by the server
  std::vector<std::pair<uint64_t, uint64_t>> turns_;
};

struct ClockCase {
  const char* name;
  std::function<LoopTimeline()> timeline;
  uint64_t dropped;  // within a fragment
};

class DeliveryClockCases : public testing::TestWithParam<ClockCase> {};

TEST_P(DeliveryClockCases, CountsOnlyWhatTheServerDroppedWhileTheLoopStoodStill) {
  EXPECT_NEAR(static_cast<double>(GetParam().timeline().dropped()),
              static_cast<double>(GetParam().dropped), 20.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryClockCases,
    testing::Values(
        ClockCase{"Steady", [] { return LoopTimeline().steady(30); }, 0},
        ClockCase{"StallTheServerKeptWhole",
                  [] { return LoopTimeline().steady(2).stall(5, 5).steady(3); }, 0},
        ClockCase{"StallBeyondTheServersBuffer",
                  [] { return LoopTimeline().steady(2).stall(8, 3).steady(3); }, 5000},
        ClockCase{"StallWhoseBacklogComesSlowly",
                  [] { return LoopTimeline().steady(2).stall(8, 3, 5000).steady(3); }, 5000},
        ClockCase{"NothingKept", [] { return LoopTimeline().steady(2).stall(30, 0).steady(3); },
                  30000},
        ClockCase{
            "TwoStalls",
            [] { return LoopTimeline().steady(2).stall(4, 1).steady(2).stall(3, 0).steady(2); },
            6000},
        ClockCase{"ShortLoopHiccups",
                  [] {
                    LoopTimeline timeline;
                    for (int i = 0; i < 20; ++i) timeline.steady(0.5).stall(0.4, 0.4);
                    return timeline;
                  },
                  0},
        ClockCase{"SourcePausesWhileTheLoopTurns",
                  [] { return LoopTimeline().steady(2).sourceSilent(3, false).steady(3); }, 0},
        ClockCase{"SourcePostsTwoSecondsAtOnce",
                  [] {
                    LoopTimeline timeline;
                    for (int i = 0; i < 5; ++i) timeline.sourceSilent(2, true);
                    return timeline;
                  },
                  0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace mivex
