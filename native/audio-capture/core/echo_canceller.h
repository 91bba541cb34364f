#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>

#include "annotated_mutex.h"
#include "core/echo_delay_estimator.h"
#include "core/envelope_echo_gate.h"
#include "core/partitioned_echo_filter.h"
#include "core/residual_echo_gate.h"

namespace mivex {

// What the canceller currently estimates, for the debug line.
struct EchoStats {
  int delayMs = -1;   // echo delay behind the reference; -1 before an estimate
  int erleDb = -100;  // echo return loss enhancement of the last second; -100 before one
  int restarts = 0;   // times the output was not finite and the filter began anew
};

// Removes the echo of a reference (what the speakers play) from the microphone,
// both mono at 16 kHz and in blocks of any size. The delay between them is found
// by the canceller itself and may change at any time: the reference waits in a
// queue for as long as the echo takes, less a margin that the adaptive filter's
// span covers along with the room's reverberation. The microphone waits
// kLagSamples before it is cancelled, time for a reference that the audio server
// delivers after the microphone to come. A reference that comes after the
// microphone it belongs with lengthens the wait while that stays shorter than the
// echo (the lead for the next such delay); later than its echo, it keeps its place
// in the stream and what was late goes uncancelled. The cleaned microphone lags its
// input by kLagSamples, and by up to a frame more when blocks end within frames.
// Thread-safe: feedReference and process may run on different threads; one lock
// (lock_) serialises them and is never held while anything else is.
class EchoCanceller {
 public:
  static constexpr size_t kFrameSamples = kBlockSamples;  // 10 ms at 16 kHz
  static constexpr int kSampleRate = 16000;
  // The microphone's wait for a late reference, 10 ms.
  static constexpr size_t kLagSamples = kFrameSamples;

  EchoCanceller();
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // Forgets the echo path and all buffered audio (a new capture).
  void reset();
  // Forgets all buffered audio but keeps the echo path as learnt (a new capture on
  // the devices of the last one): what it learnt cancels from the first frame on.
  void restart();
  void feedReference(const float* samples, size_t count);
  // Writes count cleaned samples to out (which may not alias in).
  void process(const float* in, size_t count, float* out);
  EchoStats stats();

 private:
  void resetLocked() REQUIRES(lock_);
  // All but the echo path and the delay found.
  void restartLocked() REQUIRES(lock_);
  // The frame at the front of micWaiting_.
  void processFrame() REQUIRES(lock_);
  // The reference frame to pair with the next microphone frame.
  void takeReference(float* frame) REQUIRES(lock_);
  // Moves the filter's response, and shortens the reference's wait, to match a
  // new delay estimate.
  void followDelay() REQUIRES(lock_);
  // Lengthens the reference's wait by a frame when the frames given allow.
  void waitAFrameLonger() REQUIRES(lock_);
  // How long the reference may wait: less than the echo takes.
  size_t longestWait() const REQUIRES(lock_);
  // The position of the next reference sample to take.
  uint64_t frontPosition() const REQUIRES(lock_);
  // Hands the delay estimator each pending pair whose reference came.
  void pairArrived() REQUIRES(lock_);
  // Counts a cleaned frame into the echo return loss of the current second (played: its
  // reference was not silent).
  void measure(bool played, const float* mic, const float* cleaned) REQUIRES(lock_);
  // Until the filter has learnt the path, takes down what the reference's loudness at the
  // delay found explains.
  void gateUnlearnt(bool played, const float* mic, float* cleaned) REQUIRES(lock_);

  Mutex lock_;
  PartitionedEchoFilter filter_ GUARDED_BY(lock_);
  ResidualEchoGate gate_ GUARDED_BY(lock_);
  ResidualEchoGate keptGate_ GUARDED_BY(lock_);  // with the response kept at a restart
  EnvelopeEchoGate unlearntGate_ GUARDED_BY(lock_);
  bool learnt_ GUARDED_BY(lock_) = false;          // the filter cancelled by 30 dB since the start
  size_t unlearntFrames_ GUARDED_BY(lock_) = 0;    // with a reference, since the delay was found
  std::deque<float> reference_ GUARDED_BY(lock_);  // not yet paired
  size_t referenceWait_ GUARDED_BY(lock_) = 0;     // samples the reference is held back
  bool refilling_ GUARDED_BY(lock_) = true;        // silence until the wait is queued
  // Positions count reference samples since the reset, as they were played.
  uint64_t streamEnd_ GUARDED_BY(lock_) = 0;  // just past the newest
  size_t late_ GUARDED_BY(lock_) = 0;         // samples whose turn came before they did
  // The last two frames the filter was given whole, oldest first: a longer wait gives
  // the newer again.
  std::deque<std::array<float, kFrameSamples>> given_ GUARDED_BY(lock_);
  struct PendingFrame {
    uint64_t at = 0;  // the reference frame arriving with it
    std::array<float, kFrameSamples> mic{};
  };
  std::deque<PendingFrame> pending_ GUARDED_BY(lock_);  // microphone frames ahead of it
  std::deque<float> micWaiting_ GUARDED_BY(lock_);      // not yet cancelled
  std::deque<float> cleaned_ GUARDED_BY(lock_);         // not yet handed out
  EchoDelayEstimator delay_ GUARDED_BY(lock_);
  size_t framesSinceEstimate_ GUARDED_BY(lock_) = 0;
  int delayMs_ GUARDED_BY(lock_) = -1;  // the last clear estimate
  int restarts_ GUARDED_BY(lock_) = 0;
  // The echo return loss of the frames with a reference, over the current second.
  double echoIn_ GUARDED_BY(lock_) = 0.0;
  double echoLeft_ GUARDED_BY(lock_) = 0.0;
  size_t echoFrames_ GUARDED_BY(lock_) = 0;
  size_t framesThisSecond_ GUARDED_BY(lock_) = 0;
  int erleDb_ GUARDED_BY(lock_) = -100;
  // Smoothed energies of the microphone and of what the filter left of it, over frames
  // with a reference.
  double recentMic_ GUARDED_BY(lock_) = 0.0;
  double recentLeft_ GUARDED_BY(lock_) = 0.0;
};

}  // namespace mivex
