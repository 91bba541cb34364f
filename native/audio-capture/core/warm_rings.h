#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <vector>

#include "annotated_mutex.h"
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

  Mutex& lock() RETURN_CAPABILITY(lock_) { return lock_; }

  // With lock() held, on the loop thread:
  // Keeps the block while warm; after release(), asks for the rings to be drained first.
  Turn onBlock(SourceKind kind, const CapturedFrames& frames) REQUIRES(lock_);
  // Both rings, oldest first; the blocks are live from here on.
  std::vector<Block> takeAll() REQUIRES(lock_);
  bool isReleased() const REQUIRES(lock_) { return state_ == State::released; }

  // On the command worker, each taking lock():
  // From now on blocks are kept, in empty rings.
  void keep() EXCLUDES(lock_);
  // The next block of either source drains both rings. Each keeps the span less what
  // its server still holds, which comes live after it: the milliseconds of kind's
  // audio from before the release, both together.
  int64_t release(SourceKind kind, HeldAtServer held = {}) EXCLUDES(lock_);
  // Blocks are live again; the rings are emptied.
  void close() EXCLUDES(lock_);

 private:
  enum class State { live, warm, released };
  struct Ring {
    std::deque<Block> blocks;
    uint64_t frames = 0;  // in all of them
  };
  Ring& ring(SourceKind kind) REQUIRES(lock_) {
    return kind == SourceKind::microphone ? mic_ : system_;
  }
  uint64_t spanFrames(double rate) const;
  static uint64_t framesOf(std::chrono::microseconds duration, double rate);
  // Leaves at most the span's frames less spared: whole blocks, or with exact cutting
  // into the oldest.
  void trim(Ring& ring, bool exact, uint64_t spared = 0) REQUIRES(lock_);
  void clear(Ring& ring) REQUIRES(lock_);

  const std::chrono::milliseconds span_;
  Mutex lock_;
  State state_ GUARDED_BY(lock_) = State::live;
  Ring mic_ GUARDED_BY(lock_);
  Ring system_ GUARDED_BY(lock_);
  std::vector<std::vector<float>> spare_ GUARDED_BY(lock_);  // storage of dropped blocks
};

}  // namespace mivex
