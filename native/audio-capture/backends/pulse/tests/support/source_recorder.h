#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <vector>

#include "platform/capture_source.h"

namespace mivex::test {

// Keeps a copy of every block a source delivers, one plane per channel, and every
// state event.
class SourceRecorder {
 public:
  struct Block {
    uint32_t frames = 0;
    uint64_t lostFrames = 0;
    std::vector<std::vector<float>> planes;
  };

  // before runs on each block ahead of its copy (a stall, a count).
  SourceCallbacks callbacks(std::function<void(const CapturedFrames&)> before = {}) {
    return {[this, before](const CapturedFrames& frames) {
              if (before) before(frames);
              record(frames);
            },
            [this](const SourceEvent& event) {
              std::lock_guard lock(mutex_);
              events_.push_back(event);
              arrived_.notify_all();
            }};
  }

  // True when at least count blocks arrived within the time given.
  bool waitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return blocks_.size() >= count; });
  }
  // True when an event of the kind arrived within the time given.
  bool waitForEvent(SourceEvent::Kind kind, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return !eventsLocked(kind).empty(); });
  }

  std::vector<Block> blocks() const {
    std::lock_guard lock(mutex_);
    return blocks_;
  }
  size_t count() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
  }
  std::vector<SourceEvent> events(SourceEvent::Kind kind) const {
    std::lock_guard lock(mutex_);
    return eventsLocked(kind);
  }

 private:
  void record(const CapturedFrames& frames) {
    const auto* samples = static_cast<const float*>(frames.data);
    const uint32_t channels = frames.format.channels;
    Block copy{frames.frames, frames.lostFrames, {}};
    for (uint32_t c = 0; c < channels; ++c) {
      auto& plane = copy.planes.emplace_back(frames.frames);
      for (uint32_t k = 0; k < frames.frames; ++k) plane[k] = samples[size_t{k} * channels + c];
    }
    std::lock_guard lock(mutex_);
    blocks_.push_back(std::move(copy));
    arrived_.notify_all();
  }
  std::vector<SourceEvent> eventsLocked(SourceEvent::Kind kind) const {
    std::vector<SourceEvent> found;
    for (const auto& event : events_)
      if (event.kind == kind) found.push_back(event);
    return found;
  }

  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Block> blocks_;        // GUARDED_BY(mutex_)
  std::vector<SourceEvent> events_;  // GUARDED_BY(mutex_)
};

}  // namespace mivex::test
