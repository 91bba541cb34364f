#pragma once

#include <cstddef>
#include <cstdint>

namespace mivex {

// Where the mixer hands each block of 16-bit little-endian PCM. write() is called on
// the audio path and never blocks on the host: what the host cannot take yet waits
// in a bounded buffer, and what does not fit there is dropped and counted.
class PcmSink {
 public:
  virtual ~PcmSink() = default;
  virtual void write(const uint8_t* bytes, size_t size) = 0;
};

}  // namespace mivex
