#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace mivex {

// Cuts the chunks of a record stream, whatever their sizes, into blocks of one fixed
// size, each aligned for float samples. A chunk that holds whole blocks is handed on
// where it lies; only the remainders are copied. Used by one thread at a time (the
// loop thread).
class FrameAssembler {
 public:
  explicit FrameAssembler(size_t blockBytes) : pending_(blockBytes) {}

  size_t blockBytes() const { return pending_.size(); }
  // Bytes waiting for a whole block.
  size_t filled() const { return filled_; }
  void reset() { filled_ = 0; }

  // Hands on what waits for a whole block, if anything, as emit(block, bytes).
  template <typename Emit>
  void flush(Emit&& emit) {
    if (filled_ == 0) return;
    emit(static_cast<const uint8_t*>(pending_.data()), filled_);
    filled_ = 0;
  }

  // Calls emit(const uint8_t* block) once per completed block; the block is valid
  // during the call only. Null data stands for a hole of size bytes: silence.
  template <typename Emit>
  void append(const uint8_t* data, size_t size, Emit&& emit) {
    const size_t block = pending_.size();
    while (size > 0) {
      if (filled_ == 0 && data && size >= block &&
          reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
        emit(data);
        data += block;
        size -= block;
        continue;
      }
      const size_t take = std::min(size, block - filled_);
      if (data) {
        std::memcpy(pending_.data() + filled_, data, take);
        data += take;
      } else {
        std::memset(pending_.data() + filled_, 0, take);
      }
      filled_ += take;
      size -= take;
      if (filled_ == block) {
        emit(static_cast<const uint8_t*>(pending_.data()));
        filled_ = 0;
      }
    }
  }

 private:
  std::vector<uint8_t> pending_;  // operator new aligns it for any sample type
  size_t filled_ = 0;
};

}  // namespace mivex
