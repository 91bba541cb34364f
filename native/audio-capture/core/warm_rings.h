#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "platform/capture_source.h"

namespace mivex {

// What each source's server still holds of the audio from before a START.
struct HeldAtServer {
  std::chrono::microseconds mic{0};
  std::chrono::microseconds system{0};
};

// While no capture runs on sources kept open (warm), the frames each one delivered over
// the last span, as the backend gave them, with the losses among them: keeping them
// costs a copy, converting and mixing wait for a START. Shared by the capture's two
// pipelines. lock() is held by the loop thread over each block's whole way into the
// mixer, and by the command worker only to turn the rings on or off, so once keep()
// has returned no block reaches the mixer.
class WarmRings {
 public:
  using Clock = std::chrono::steady_clock;

  struct Block {
    SourceKind kind;
    StreamFormat format;
    std::vector<float> samples;  // interleaved
    uint32_t frames = 0;
    uint64_t lostFrames = 0;  // just before them
    Clock::time_point arrived;

    CapturedFrames view() const { return {format, samples.data(), frames, lostFrames}; }
  };
  // What a pipeline does with the block in hand.
  enum class Turn { live, kept, drainFirst };

  explicit WarmRings(std::chrono::milliseconds span) : span_(span) {}

  std::mutex& lock() { return lock_; }

  // With lock() held, on the loop thread:
  // Keeps the block while warm; after release(), asks for the rings to be drained first.
  Turn onBlock(SourceKind kind, const CapturedFrames& frames);
  // Both rings, oldest first; the blocks are live from here on.
  std::vector<Block> takeAll();
  bool isReleased() const { return state_ == State::released; }

  // On the command worker, each taking lock():
  // From now on blocks are kept, in empty rings.
  void keep();
  // The next block of either source drains both rings. Each keeps the span less what
  // its server still holds, which comes live after it: the milliseconds of kind's
  // audio from before the release, both together.
  int64_t release(SourceKind kind, HeldAtServer held = {});
  // Blocks are live again; the rings are emptied.
  void close();

 private:
  enum class State { live, warm, released };
  struct Ring {
    std::deque<Block> blocks;
    uint64_t frames = 0;  // in all of them
  };
  Ring& ring(SourceKind kind) { return kind == SourceKind::microphone ? mic_ : system_; }
  uint64_t spanFrames(double rate) const;
  static uint64_t framesOf(std::chrono::microseconds duration, double rate);
  // Leaves at most the span's frames less spared: whole blocks, or with exact cutting
  // into the oldest.
  void trim(Ring& ring, bool exact, uint64_t spared = 0);
  void clear(Ring& ring);

  const std::chrono::milliseconds span_;
  std::mutex lock_;
  State state_ = State::live;              // GUARDED_BY(lock_)
  Ring mic_;                               // GUARDED_BY(lock_)
  Ring system_;                            // GUARDED_BY(lock_)
  std::vector<std::vector<float>> spare_;  // GUARDED_BY(lock_): storage of dropped blocks
};

}  // namespace mivex
