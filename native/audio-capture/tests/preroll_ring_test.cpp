#include "core/preroll_ring.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>
#include <vector>

namespace mivex {
namespace {

std::vector<int> counting(int from, int n) {
  std::vector<int> values(static_cast<size_t>(n));
  std::iota(values.begin(), values.end(), from);
  return values;
}

TEST(SampleRingTest, KeepsTheLastCapacityValuesInOrder) {
  struct Case {
    std::vector<int> appends;  // sizes, the values counting on from 0
    std::vector<int> kept;
  };
  const Case cases[] = {
      {{}, {}},
      {{3}, {0, 1, 2}},
      {{5}, counting(0, 5)},
      {{4, 3}, counting(2, 5)},  // wraps
      {{12}, counting(7, 5)},    // one append longer than the ring
      {{2, 2, 2, 2, 2}, counting(5, 5)},
  };
  for (const auto& c : cases) {
    SampleRing<int> ring(5);
    int next = 0;
    for (int n : c.appends) {
      const std::vector<int> values = counting(next, n);
      ring.append(values.data(), values.size());
      next += n;
    }
    EXPECT_EQ(ring.take(), c.kept);
    EXPECT_EQ(ring.size(), 0u);
  }
  SampleRing<int> none(0);
  none.append(counting(0, 3).data(), 3);
  EXPECT_TRUE(none.take().empty());
}

TEST(PrerollRingTest, LossesCountWhileTheirPlaceIsKept) {
  PrerollRing ring(std::chrono::milliseconds(10));  // 160 samples
  const std::vector<uint8_t> block(2 * 100, 0);
  ring.addLoss(DropSource::mic, 7);  // before everything kept
  ring.addPcm(block.data(), block.size());
  ring.addLoss(DropSource::system, 11);  // before sample 100
  ring.addPcm(block.data(), block.size());
  ring.addLoss(DropSource::mic, 13);  // before sample 200
  ring.addPcm(block.data(), block.size() / 2);
  // Samples 90 to 249 are kept: both losses fell among them.
  PrerollContents held = ring.take();
  EXPECT_EQ(held.pcmSamples(), 160);
  EXPECT_EQ(held.lostMic, 13);
  EXPECT_EQ(held.lostSystem, 11);
  ring.addPcm(block.data(), block.size());
  ring.addLoss(DropSource::system, 17);  // before sample 350
  ring.addPcm(block.data(), block.size());
  ring.addPcm(block.data(), block.size());
  // Samples 390 to 549 are kept: the loss fell before them.
  held = ring.take();
  EXPECT_EQ(held.lostSystem, 0);
  EXPECT_EQ(ring.take().pcmSamples(), 0) << "take empties the ring";
}

}  // namespace
}  // namespace mivex
