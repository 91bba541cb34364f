#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "core/echo_delay_estimator.h"

namespace webrtc {
class AudioProcessing;
}

namespace mivex {

// What the canceller currently estimates, for the debug line.
struct EchoStats {
  int delayMs = -1;   // echo delay behind the reference; -1 before an estimate
  int erleDb = -100;  // echo return loss enhancement of the last second; -100 before one
  int restarts = 0;   // times the library's output was not finite and it began anew
};

// Removes the echo of a reference (what the speakers play) from the microphone,
// both mono at 16 kHz and in blocks of any size. The delay between them is found
// by the canceller itself and may change at any time: the reference waits in a
// queue for as long as the echo takes, less a margin that the library's own
// adaptive filter covers. The microphone is held back by kMicHoldSamples, so that
// a reference that reaches the tool a little after its echo is still ahead of it
// for the library. The cleaned microphone lags its input by kLagSamples, and by up
// to a frame more when blocks end within frames.
// Thread-safe: feedReference and process may run on different threads; one lock
// (lock_) serialises them and is never held while anything else is.
class EchoCanceller {
 public:
  static constexpr size_t kFrameSamples = 160;  // 10 ms at 16 kHz
  static constexpr int kSampleRate = 16000;
  // The library's band-splitting filters, 7 ms.
  static constexpr size_t kLibraryLagSamples = 112;
  // The system stream reaches the tool 10 to 50 ms after the microphone's; one
  // frame more is what short rooms need in practice (measured on both servers).
  static constexpr size_t kMicHoldSamples = 160;
  static constexpr size_t kLagSamples = kLibraryLagSamples + kMicHoldSamples;

  EchoCanceller();
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // Forgets the echo path and all buffered audio (a new capture).
  void reset();
  void feedReference(const float* samples, size_t count);
  // Writes count cleaned samples to out (which may not alias in).
  void process(const float* in, size_t count, float* out);
  EchoStats stats();

 private:
  // REQUIRES: lock_ held.
  void resetLocked();
  // REQUIRES: lock_ held, micFrame_ full.
  void processFrame();
  // REQUIRES: lock_ held. The reference frame to pair with the next microphone frame.
  void takeReference(float* frame);
  // REQUIRES: lock_ held. Moves the reference's wait to match a new delay estimate.
  void followDelay();

  std::mutex lock_;
  std::unique_ptr<webrtc::AudioProcessing> apm_;  // GUARDED_BY(lock_)
  std::deque<float> reference_;                   // GUARDED_BY(lock_): not yet paired
  size_t referenceWait_ = 0;        // GUARDED_BY(lock_): samples the reference is held back
  bool refilling_ = true;           // GUARDED_BY(lock_): silence until the wait is queued
  std::vector<float> micFrame_;     // GUARDED_BY(lock_): the partial frame
  std::deque<float> micHeld_;       // GUARDED_BY(lock_): kMicHoldSamples, then the frame
  std::deque<float> cleaned_;       // GUARDED_BY(lock_): not yet handed out
  EchoDelayEstimator delay_;        // GUARDED_BY(lock_)
  size_t framesSinceEstimate_ = 0;  // GUARDED_BY(lock_)
  int delayMs_ = -1;                // GUARDED_BY(lock_): the last clear estimate
  int restarts_ = 0;                // GUARDED_BY(lock_)
};

}  // namespace mivex
