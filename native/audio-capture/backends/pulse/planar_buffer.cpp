/*
 * Rearranges interleaved float frames into one contiguous plane per channel, all in a single
 * allocation whose plane pointers are fixed at construction.
 */
#include "backends/pulse/planar_buffer.h"

#include <cstring>

namespace mivex {

PlanarBuffer::PlanarBuffer(uint32_t frames, uint32_t channels)
    : frames_(frames), channels_(channels), samples_(size_t{frames} * channels) {
  for (uint32_t c = 0; c < channels; ++c) pointers_.push_back(samples_.data() + size_t{c} * frames);
}

void PlanarBuffer::fill(const uint8_t* interleaved) {
  if (channels_ == 1) {
    std::memcpy(samples_.data(), interleaved, samples_.size() * sizeof(float));
    return;
  }
  for (uint32_t k = 0; k < frames_; ++k) {
    for (uint32_t c = 0; c < channels_; ++c) {
      float sample;
      std::memcpy(&sample, interleaved + (size_t{k} * channels_ + c) * sizeof(float),
                  sizeof(float));
      // With 480 frames of 2 channels, frame 3 of channel 1 moves from index 7 to 483.
      samples_[size_t{c} * frames_ + k] = sample;
    }
  }
}

}  // namespace mivex
