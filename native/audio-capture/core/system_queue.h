#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

namespace mivex {

// The system audio waiting to be mixed, with the depth that absorbs its delivery jitter.
// Mixing starts once kTargetSamples are queued beyond the block to mix (primed). The time-weighted
// depth of the first kLearnTime after that, or the target when that is less, becomes the set point,
// and from then on a rate correction
// for the system resampler holds the depth there, so that two devices whose clocks
// differ neither drain nor fill the queue and the system audio's lag stays put. Cutting
// samples or running dry happen only when the correction cannot keep up, and are
// reported to the caller for counting. Not thread-safe: the mixer's lock guards it.
class SystemQueue {
 public:
  using Time = std::chrono::steady_clock::time_point;

  // Half a second at 16 kHz: memory stays bounded while nothing takes from the queue.
  // A microphone of longer blocks raises it to hold what queues while one is awaited.
  static constexpr int64_t kCapSamples = 8000;
  // 40 ms beyond the block being mixed: four times the lateness of the latest system
  // fragment measured on either audio server (10 ms).
  static constexpr int64_t kTargetSamples = 640;
  // Depth beyond the set point that the correction is not asked to work off (100 ms):
  // a lasting excess of it is cut at once.
  static constexpr int64_t kExcessSamples = 1600;
  static constexpr double kMaxCorrectionPpm = 1000.0;
  static constexpr std::chrono::seconds kLearnTime{2};

  // What one microphone block gets from the queue.
  struct Take {
    int64_t count = 0;  // samples at front() to mix into the block
    // Silence in place of system audio when the primed queue ran dry although the
    // correction was at its limit: the clocks drift apart faster than it follows. A
    // source that pauses (a sink switch, a late server) loses nothing: its audio comes
    // later, after priming again.
    int64_t inserted = 0;
    int64_t cut = 0;  // oldest samples dropped: the depth ran far past the target
  };

  // Empty and unprimed, correction 0, the cap back at kCapSamples.
  void clear();
  // The microphone posts blocks of n samples: the cap holds two of them and the target.
  void holdForBlock(int64_t n) { cap_ = std::max(kCapSamples, 2 * n + kTargetSamples); }
  // Appends; returns the oldest samples cut to keep the cap.
  int64_t push(const float* samples, int64_t count, Time now);
  // For a microphone block of n samples at now (none until kTargetSamples + n are
  // queued); the caller mixes front() and consumes count. Also steps the rate correction.
  Take takeForBlock(int64_t n, Time now);
  // For system pacing: what can be written now, keeping the target and one block of
  // the microphone's size queued, so that the microphone can take the clock back at
  // any block with the same margin (0 until primed).
  int64_t surplus(int64_t micBlock);
  // For a stream that begins now with a microphone block of n: keeps only the newest
  // kTargetSamples + n, so the first block can be mixed with the target left queued.
  void trimForFirstBlock(int64_t n, Time now);
  const float* front() const { return samples_.data(); }
  void consume(int64_t count, Time now);

  int64_t depth() const { return static_cast<int64_t>(samples_.size()); }
  bool primed() const { return primed_; }
  // Parts per million by which the system resampler should raise its output rate:
  // positive when the queue runs low. At most kMaxCorrectionPpm either way.
  double correctionPpm() const { return ppm_; }
  // The smoothed time-weighted depth the correction works on, and where it holds it.
  double smoothedDepth() const { return smoothed_; }
  double setPoint() const { return setPoint_; }

 private:
  void advance(Time now);
  void prime();
  void learn(double average, double span);
  void stepCorrection(Time now);

  std::vector<float> samples_;
  int64_t cap_ = kCapSamples;
  bool primed_ = false;
  // Time-weighted depth since the last correction step.
  Time lastEvent_{};
  Time lastStep_{};
  double depthIntegral_ = 0.0;  // samples x seconds
  double learnIntegral_ = 0.0;  // samples x seconds, while learning
  double learnSpan_ = 0.0;      // seconds learnt so far; at kLearnTime the set point is set
  bool learning_ = false;
  double setPoint_ = 0.0;
  double smoothed_ = 0.0;
  double errorIntegral_ = 0.0;  // samples x seconds
  double ppm_ = 0.0;
};

}  // namespace mivex
