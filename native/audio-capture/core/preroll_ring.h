#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "core/drop_reporter.h"
#include "core/sample_conversion.h"

namespace mivex {

// A bounded FIFO that keeps the last `capacity` values appended to it.
template <class T>
class SampleRing {
 public:
  explicit SampleRing(size_t capacity) : data_(capacity) {}

  size_t size() const { return size_; }
  size_t capacity() const { return data_.size(); }

  void append(const T* values, size_t n) {
    const size_t cap = data_.size();
    if (cap == 0) return;
    if (n >= cap) {
      values += n - cap;
      n = cap;
    }
    for (size_t k = 0; k < n; ++k) data_[(head_ + size_ + k) % cap] = values[k];
    const size_t total = size_ + n;
    if (total > cap) head_ = (head_ + total - cap) % cap;
    size_ = total > cap ? cap : total;
  }

  // Oldest first; the ring is empty afterwards.
  std::vector<T> take() {
    std::vector<T> out;
    out.reserve(size_);
    for (size_t k = 0; k < size_; ++k) out.push_back(data_[(head_ + k) % data_.size()]);
    clear();
    return out;
  }

  void clear() { head_ = size_ = 0; }

 private:
  std::vector<T> data_;
  size_t head_ = 0;
  size_t size_ = 0;
};

// What a warm capture's outputs would have held over the last span before a START: the
// mixed PCM, both sources as their recordings keep them, and the losses inside it.
struct PrerollContents {
  std::vector<uint8_t> pcm;  // 16-bit little-endian, as the stream carries it
  SampleBlock mic;
  SampleBlock system;
  int64_t lostMic = 0;  // 16 kHz samples
  int64_t lostSystem = 0;

  int64_t pcmSamples() const { return static_cast<int64_t>(pcm.size() / 2); }
};

// Keeps the last span of each output at 16 kHz while no capture runs. A loss counts
// when it fell after the oldest PCM sample still kept. Not thread-safe: the mixer
// guards it.
class PrerollRing {
 public:
  explicit PrerollRing(std::chrono::milliseconds span);

  void addPcm(const uint8_t* bytes, size_t size);
  void addMic(const SampleBlock& block) { mic_.append(block.data(), block.size()); }
  void addSystem(const SampleBlock& block) { system_.append(block.data(), block.size()); }
  // Lost just before the next PCM sample.
  void addLoss(DropSource source, int64_t samples);

  PrerollContents take();
  void clear();

 private:
  struct Loss {
    int64_t at;  // PCM samples added before it
    DropSource source;
    int64_t samples;
  };
  void forgetLossesBefore(int64_t oldestKept);

  SampleRing<uint8_t> pcm_;
  SampleRing<float> mic_;
  SampleRing<float> system_;
  std::deque<Loss> losses_;
  int64_t pcmAdded_ = 0;  // samples
};

}  // namespace mivex
