#pragma once

#include <chrono>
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

  // The stream's length in bytes: what the host was handed and what still waits for it,
  // never what was dropped. A sink that keeps no count says 0.
  virtual uint64_t length() { return 0; }
  // Waits up to limit for what waits to reach the host, then drops the rest (counted as
  // lost output) and returns length(). Not while write() may be called.
  virtual uint64_t settle(std::chrono::milliseconds /*limit*/) { return length(); }
  // For the capture that begins at length(): frames of this many interleaved samples,
  // kept whole in whatever is dropped. Before any write of that capture.
  virtual void setChannels(int /*channels*/) {}
};

}  // namespace mivex
