/*
 * Passes fixed-size blocks between threads through a ring in which head_ marks the oldest block
 * and count_ says how many follow it.
 */
#include "backends/pulse/block_queue.h"

#include <cstring>

namespace mivex {

BlockQueue::BlockQueue(size_t blockBytes, size_t capacity)
    : blockBytes_(blockBytes), capacity_(capacity), storage_(blockBytes * capacity) {}

bool BlockQueue::tryPush(const uint8_t* block) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    if (count_ == capacity_) {
      ++dropped_;
      return false;
    }
    // With capacity 4, head_ 3 and count_ 2, the new block goes into slot (3 + 2) % 4 = 1.
    const size_t slot = (head_ + count_) % capacity_;
    std::memcpy(storage_.data() + slot * blockBytes_, block, blockBytes_);
    ++count_;
  }
  ready_.notify_one();
  return true;
}

bool BlockQueue::pop(uint8_t* out) {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [this] { return closed_ || count_ > 0; });
  // Tested before count_, so blocks still queued at close() are not delivered.
  if (closed_) return false;
  std::memcpy(out, storage_.data() + head_ * blockBytes_, blockBytes_);
  head_ = (head_ + 1) % capacity_;
  --count_;
  return true;
}

void BlockQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

size_t BlockQueue::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace mivex
