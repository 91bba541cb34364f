#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/audio_engine.h"

namespace mivex::test {

// Keeps a copy of every buffer a tap delivers, one plane per channel.
class TapRecorder {
 public:
  struct Buffer {
    uint32_t frames = 0;
    uint64_t lostFrames = 0;
    std::vector<std::vector<float>> planes;
  };

  AudioTapBlock block(uint32_t channels) {
    return [this, channels](const AudioPcmBuffer& buffer) {
      Buffer copy{buffer.frameLength, buffer.lostFrames, {}};
      for (uint32_t c = 0; c < channels; ++c) {
        auto& plane = copy.planes.emplace_back(buffer.frameLength);
        for (uint32_t k = 0; k < buffer.frameLength; ++k)
          plane[k] = buffer.floatChannelData[c][size_t{k} * buffer.stride];
      }
      std::lock_guard lock(mutex_);
      buffers_.push_back(std::move(copy));
      arrived_.notify_all();
    };
  }

  // True when at least count buffers arrived within the time given.
  bool waitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return buffers_.size() >= count; });
  }

  std::vector<Buffer> buffers() const {
    std::lock_guard lock(mutex_);
    return buffers_;
  }

  size_t count() const {
    std::lock_guard lock(mutex_);
    return buffers_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<Buffer> buffers_;  // GUARDED_BY(mutex_)
};

}  // namespace mivex::test
