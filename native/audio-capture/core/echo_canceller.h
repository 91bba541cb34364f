#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "annotated_mutex.h"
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
// adaptive filter covers. A reference that comes after the microphone it belongs
// with lengthens the wait while that stays shorter than the echo (the lead for the
// next such delay); later than its echo, it keeps its place in the stream and what
// was late goes uncancelled. The cleaned microphone lags its input by the library's
// kLibraryLagSamples, and by up to a frame more when blocks end within frames.
// Thread-safe: feedReference and process may run on different threads; one lock
// (lock_) serialises them and is never held while anything else is.
class EchoCanceller {
 public:
  static constexpr size_t kFrameSamples = 160;  // 10 ms at 16 kHz
  static constexpr int kSampleRate = 16000;
  // The library's band-splitting filters, 7 ms.
  static constexpr size_t kLibraryLagSamples = 112;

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
  void resetLocked() REQUIRES(lock_);
  // micFrame_ is full.
  void processFrame() REQUIRES(lock_);
  // The reference frame to pair with the next microphone frame.
  void takeReference(float* frame) REQUIRES(lock_);
  // Moves the reference's wait to match a new delay estimate.
  void followDelay() REQUIRES(lock_);
  // How long the reference may wait: less than the echo takes.
  size_t longestWait() const REQUIRES(lock_);
  // The position of the next reference sample to take.
  uint64_t frontPosition() const REQUIRES(lock_);
  // Hands the delay estimator each pending pair whose reference came.
  void pairArrived() REQUIRES(lock_);

  Mutex lock_;
  std::unique_ptr<webrtc::AudioProcessing> apm_ GUARDED_BY(lock_);
  std::deque<float> reference_ GUARDED_BY(lock_);  // not yet paired
  size_t referenceWait_ GUARDED_BY(lock_) = 0;     // samples the reference is held back
  bool refilling_ GUARDED_BY(lock_) = true;        // silence until the wait is queued
  // Positions count reference samples since the reset, as they were played.
  uint64_t streamEnd_ GUARDED_BY(lock_) = 0;  // just past the newest
  size_t late_ GUARDED_BY(lock_) = 0;         // samples whose turn came before they did
  size_t hold_ GUARDED_BY(lock_) = 0;         // silence still to take for a grown wait
  struct PendingFrame {
    uint64_t at = 0;  // the reference frame arriving with it
    std::array<float, kFrameSamples> mic{};
  };
  std::deque<PendingFrame> pending_ GUARDED_BY(lock_);  // microphone frames ahead of it
  std::vector<float> micFrame_ GUARDED_BY(lock_);       // the partial frame
  std::deque<float> cleaned_ GUARDED_BY(lock_);         // not yet handed out
  EchoDelayEstimator delay_ GUARDED_BY(lock_);
  size_t framesSinceEstimate_ GUARDED_BY(lock_) = 0;
  int delayMs_ GUARDED_BY(lock_) = -1;  // the last clear estimate
  int restarts_ GUARDED_BY(lock_) = 0;
};

}  // namespace mivex
