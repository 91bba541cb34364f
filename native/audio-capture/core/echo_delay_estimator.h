#pragma once

#include <cstddef>
#include <deque>
#include <optional>

namespace mivex {

// Finds how many 10 ms frames the microphone's echo lags the reference, from the
// loudness envelopes of the two (one value per frame), so a delay of hundreds of
// milliseconds costs a few thousand multiplications a second. Not thread-safe.
class EchoDelayEstimator {
 public:
  static constexpr size_t kMaxLagFrames = 45;   // up to 450 ms
  static constexpr size_t kWindowFrames = 100;  // compared over the last second

  // One frame pair: the reference frame and the microphone frame taken with it.
  void add(const float* reference, const float* mic, size_t samples);
  // The lag of the best match, when the reference was active and the match clear:
  // the first such; after it, one that is certain or within a frame of the clear
  // ones just before, since near-end speech over the echo makes a clear match at a
  // lag of its own now and then.
  std::optional<size_t> lagFrames();
  void reset();
  // New streams: the envelopes go, a delay once taken counts as known.
  void restart();

 private:
  std::optional<size_t> bestMatch(double& match) const;

  std::optional<size_t> lastClear_;
  size_t clearInARow_ = 0;       // at about the lag of the last
  bool taken_ = false;           // a lag was returned since the reset
  std::deque<float> reference_;  // log energies, newest last
  std::deque<float> mic_;
};

}  // namespace mivex
