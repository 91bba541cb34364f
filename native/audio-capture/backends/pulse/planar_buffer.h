#pragma once

#include <cstdint>
#include <vector>

#include "platform/audio_engine.h"

namespace mivex {

// One block of float frames split into one plane per channel, the layout the tap
// expects. Storage is allocated once; fill() reuses it. Used by the tap thread only.
class PlanarBuffer {
 public:
  PlanarBuffer(uint32_t frames, uint32_t channels);

  // Reads frames × channels native-endian floats, frame after frame.
  void fill(const uint8_t* interleaved);
  // Valid until the next fill() or the buffer's end.
  AudioPcmBuffer view() const { return {pointers_.data(), frames_}; }

 private:
  const uint32_t frames_;
  const uint32_t channels_;
  std::vector<float> samples_;
  std::vector<const float*> pointers_;
};

}  // namespace mivex
