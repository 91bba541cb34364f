#pragma once

#include <chrono>
#include <cstdint>

#include "core/system_queue.h"

namespace mivex {

// Which source paces the PCM stream in the default mode, and what system audio goes
// into each block. The microphone is the master clock while it delivers: each of its
// blocks is written with the queued system audio mixed in. System audio paces the
// stream, with silence for the microphone, while the microphone is unavailable or has
// stalled (no block for kStallTime while system audio arrives); the next microphone
// block takes the clock back. Either way the system audio runs on through the one
// queue, so a hand-over neither leaves a gap nor repeats a sample. With neither source
// delivering nothing is written.
//
// The stream never runs ahead of the clock: once system audio has paced for a stalled
// microphone, a microphone block that would put the stream more than kAheadLimit ahead
// of where it stood (the late microphone's backlog, a catch-up block after a move)
// starts a catch-up: microphone audio is dropped, oldest first, until the stream stands
// where it stood again or the whole span that was paced has been dropped; the caller
// counts it as lost. For kStallTime after the hand-back, the part of a microphone
// block that the system queue cannot cover is dropped as well (the server's monitor
// pausing as the microphone starts anew), and of a block that comes hard on the one
// before (a burst), the part that would take the queue below its target: the queue
// keeps its margin and the hand-back leaves no hole in the system audio.
// Not thread-safe: the audio thread owns it.
class MixTimeline {
 public:
  using Time = SystemQueue::Time;
  static constexpr std::chrono::milliseconds kStallTime{200};
  // Audio later than the stall time has had its span written already.
  static constexpr std::chrono::milliseconds kAheadLimit = kStallTime;
  // The stream's lead over the clock is taken against its least over the last two to
  // four seconds, so a block late once does not set the mark for good.
  static constexpr std::chrono::seconds kLeadWindow{2};
  static constexpr double kRate = 16000.0;
  // The microphone's block until its first arrives: 20 ms, as both backends deliver.
  static constexpr int64_t kDefaultMicBlock = 320;
  // How long a microphone that posts blocks of this size may be silent before it has
  // stalled: the stall time, or a block and half that for a source of longer blocks.
  static std::chrono::nanoseconds stallTimeFor(int64_t block);

  enum class Pacer { none, mic, system };
  enum class Change { none, micStalled, micResumed };

  struct MicPlan {
    int64_t skip = 0;        // oldest samples of the block left out: already paced
    SystemQueue::Take take;  // what of the queue goes into the rest of the block
    Change change = Change::none;
  };
  struct SystemPlan {
    int64_t cut = 0;    // oldest queued samples lost to the cap
    int64_t paced = 0;  // samples at the queue's front to write now, paced by system audio
    Change change = Change::none;
  };

  // A new capture: nothing queued, nothing paces yet.
  void start();
  // The microphone runs: from now on its silence counts as a stall.
  void micStarted(Time now);
  // The microphone did not start: system audio paces the stream until it delivers.
  void micUnavailable();
  // The sources are being stopped: their ends are no stall and no loss.
  void stopping() { stopping_ = true; }
  // The end of the capture: what is still queued for the stream (system pacing only).
  int64_t finish();

  MicPlan onMic(int64_t n, Time now);
  SystemPlan onSystem(const float* samples, int64_t n, Time now);
  // After a plan: the samples mixed from the queue's front leave it.
  void consumed(int64_t count, Time now) { queue_.consume(count, now); }

  const SystemQueue& queue() const { return queue_; }
  Pacer pacer() const { return pacer_; }

 private:
  bool micOverdue(Time now) const;
  bool handingBack(Time now) const { return resumedAt_ != Time{} && now - resumedAt_ < kStallTime; }
  void noteSystem(Time now);
  // Of a microphone block of n, the oldest samples whose span the stream has written;
  // burst: the block came hard on the one before.
  int64_t lateSamples(int64_t n, Time now, bool burst);
  // Counts n samples written to the stream at now.
  void noteWritten(int64_t n, Time now);
  // Samples written less the samples of time since the first write.
  double lead(int64_t written, Time now) const;
  double leadFloor() const { return std::min(leadFloor_[0], leadFloor_[1]); }

  SystemQueue queue_;
  Pacer pacer_ = Pacer::none;
  bool micWatched_ = false;  // a started or delivering microphone that may stall
  bool stalled_ = false;
  bool stopping_ = false;
  Time lastMic_{};
  int64_t micBlock_ = kDefaultMicBlock;
  Time lastSystem_{};
  // Since when system audio arrives without a gap of kStallTime: a microphone is only
  // stalled while system audio runs.
  Time systemSince_{};
  int64_t written_ = 0;
  Time firstWrite_{};
  // Samples paced for the microphone during its latest stall that no late microphone
  // audio has been dropped against yet.
  int64_t pacedForMic_ = 0;
  bool catchingUp_ = false;
  // When the microphone came back after its latest stall.
  Time resumedAt_{};
  // The least lead of the current window and of the one before.
  double leadFloor_[2] = {kNoFloor, kNoFloor};
  Time floorSince_{};
  static constexpr double kNoFloor = 1e300;
};

}  // namespace mivex
