#include <gtest/gtest.h>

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

TEST(FragmentMs, SettingTakesWholeTensOfMillisecondsUpTo100AndFallsBackOtherwise) {
  const std::pair<const char*, uint32_t> cases[] = {{nullptr, 20}, {"", 20},
                                                    {"40", 40},    {"10", 10},
                                                    {"100", 100},  {"0", 20},
                                                    {"110", 20},   {"25", 20},
                                                    {" 40", 20},   {"40ms", 20},
                                                    {"-40", 20},   {"4e1", 20},
                                                    {"040", 40},   {"99999999999999999999", 20}};
  for (auto [value, ms] : cases) EXPECT_EQ(fragmentMsFrom(value), ms) << (value ? value : "unset");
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
  expected.resize(blocks * c.blockBytes);
  EXPECT_EQ(emitted, expected);
}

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
  assembler.reset();
  assembler.append(second, 2, collect);
  EXPECT_EQ(emitted, (std::vector<uint8_t>{1, 2}));
}

// Whole blocks lying aligned in a chunk are handed on where they lie; a misaligned
// one is copied, so every block can be read as floats.
TEST(FrameAssembler, HandsAlignedBlocksOnInPlaceAndCopiesMisalignedOnes) {
  alignas(float) uint8_t chunk[2 * sizeof(float) + 1] = {};
  FrameAssembler assembler(sizeof(float));
  std::vector<const uint8_t*> blocks;
  auto collect = [&](const uint8_t* b) { blocks.push_back(b); };
  assembler.append(chunk, 2 * sizeof(float), collect);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], chunk);
  EXPECT_EQ(blocks[1], chunk + sizeof(float));
  assembler.append(chunk + 1, 2 * sizeof(float), collect);
  ASSERT_EQ(blocks.size(), 4u);
  for (const uint8_t* b : blocks) EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % alignof(float), 0u);
}

}  // namespace
}  // namespace mivex
