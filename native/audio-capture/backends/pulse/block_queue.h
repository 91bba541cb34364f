#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace mivex {

// A bounded queue of fixed-size blocks whose storage is allocated up front. The
// producer (the loop thread) never waits: a full queue drops the new block. One
// consumer thread waits in pop(); close() releases it.
class BlockQueue {
 public:
  BlockQueue(size_t blockBytes, size_t capacity);

  size_t blockBytes() const { return blockBytes_; }
  // Copies the block in; false when the queue is full or closed.
  bool tryPush(const uint8_t* block);
  // Waits for the oldest block and copies it to out; false once closed.
  bool pop(uint8_t* out);
  void close();
  size_t dropped() const;

 private:
  const size_t blockBytes_;
  const size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::vector<uint8_t> storage_;  // GUARDED_BY(mutex_)
  size_t head_ = 0;               // GUARDED_BY(mutex_)
  size_t count_ = 0;              // GUARDED_BY(mutex_)
  size_t dropped_ = 0;            // GUARDED_BY(mutex_)
  bool closed_ = false;           // GUARDED_BY(mutex_)
};

}  // namespace mivex
