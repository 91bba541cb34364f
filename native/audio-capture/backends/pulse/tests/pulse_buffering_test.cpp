#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <thread>

#include "backends/pulse/block_queue.h"
#include "backends/pulse/frame_assembler.h"
#include "backends/pulse/planar_buffer.h"
#include "backends/pulse/stream_buffering.h"

namespace mivex {
namespace {

TEST(FragmentFrames, IsTwentyMillisecondsAtTheUsualRates) {
  const std::pair<uint32_t, uint32_t> cases[] = {{48000, 960}, {44100, 882}, {32000, 640},
                                                 {16000, 320}, {8000, 160},  {10, 1}};
  for (auto [rate, frames] : cases) EXPECT_EQ(fragmentFrames(rate), frames) << rate;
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

TEST(PlanarBuffer, SplitsInterleavedFramesIntoPlanes) {
  for (uint32_t channels : {1u, 2u, 3u}) {
    const uint32_t frames = 4;
    std::vector<float> interleaved(frames * channels);
    std::iota(interleaved.begin(), interleaved.end(), 0.0f);
    PlanarBuffer planar(frames, channels);
    planar.fill(reinterpret_cast<const uint8_t*>(interleaved.data()));
    const AudioPcmBuffer view = planar.view();
    ASSERT_EQ(view.frameLength, frames);
    for (uint32_t c = 0; c < channels; ++c)
      for (uint32_t k = 0; k < frames; ++k)
        EXPECT_EQ(view.floatChannelData[c][k], static_cast<float>(k * channels + c))
            << "channels " << channels;
  }
}

TEST(BlockQueue, DropsNewBlocksWhenFullAndKeepsOrder) {
  BlockQueue queue(1, 2);
  const uint8_t blocks[] = {1, 2, 3};
  EXPECT_TRUE(queue.tryPush(&blocks[0]));
  EXPECT_TRUE(queue.tryPush(&blocks[1]));
  EXPECT_FALSE(queue.tryPush(&blocks[2]));
  EXPECT_EQ(queue.dropped(), 1u);
  uint8_t out = 0;
  ASSERT_TRUE(queue.pop(&out));
  EXPECT_EQ(out, 1);
  EXPECT_TRUE(queue.tryPush(&blocks[2]));
  ASSERT_TRUE(queue.pop(&out));
  EXPECT_EQ(out, 2);
  ASSERT_TRUE(queue.pop(&out));
  EXPECT_EQ(out, 3);
}

TEST(BlockQueue, CloseReleasesAWaitingConsumerAndRefusesBlocks) {
  BlockQueue queue(4, 4);
  std::thread consumer([&] {
    uint8_t out[4];
    EXPECT_FALSE(queue.pop(out));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  queue.close();
  consumer.join();
  const uint8_t block[4] = {};
  EXPECT_FALSE(queue.tryPush(block));
}

TEST(BlockQueue, HandsBlocksAcrossThreadsIntact) {
  BlockQueue queue(sizeof(uint32_t), 8);
  constexpr uint32_t kCount = 2000;
  std::vector<uint32_t> received;
  std::thread consumer([&] {
    uint32_t value;
    while (queue.pop(reinterpret_cast<uint8_t*>(&value))) {
      received.push_back(value);
      if (value == kCount - 1) return;
    }
  });
  for (uint32_t i = 0; i < kCount; ++i) {
    while (!queue.tryPush(reinterpret_cast<const uint8_t*>(&i))) std::this_thread::yield();
  }
  consumer.join();
  ASSERT_EQ(received.size(), kCount);
  for (uint32_t i = 0; i < kCount; ++i) ASSERT_EQ(received[i], i);
}

}  // namespace
}  // namespace mivex
