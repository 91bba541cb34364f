#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "core/echo_canceller.h"

namespace mivex {
namespace {

// The reference, the microphone and the debug line's reader on threads of their
// own, as the two capture streams and the mixer call them.
TEST(EchoCancellerThreadedTest, ReferenceMicrophoneAndStatsMayRunAtOnce) {
  EchoCanceller canceller;
  constexpr size_t kSamples = 3 * EchoCanceller::kSampleRate;
  std::vector<float> signal(kSamples);
  for (size_t i = 0; i < kSamples; ++i) signal[i] = 0.3f * std::sin(0.05f * i) * ((i / 4000) % 2);
  std::vector<float> out(kSamples, NAN);
  std::atomic<bool> done{false};

  std::thread reference([&] {
    for (size_t i = 0; i + 441 <= kSamples; i += 441) canceller.feedReference(&signal[i], 441);
  });
  std::thread stats([&] {
    while (!done.load()) EXPECT_LE(canceller.stats().delayMs, 450);
  });
  for (size_t i = 0; i < kSamples; i += 320) {
    size_t n = std::min<size_t>(320, kSamples - i);
    canceller.process(&signal[i], n, &out[i]);
  }
  reference.join();
  done.store(true);
  stats.join();
  for (size_t i = 0; i < kSamples; ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
}

}  // namespace
}  // namespace mivex
