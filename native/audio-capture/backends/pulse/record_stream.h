#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <optional>
#include <string>

#include "backends/pulse/pulse_connection.h"

namespace mivex {

// Steps both record streams share. REQUIRES: the loop lock held (the callers of the
// waiting function hold it from the command worker; readChunks runs on the loop thread).

// Waits until the stream is ready on exactly the expected device: some servers fall
// back to another source without a word. nullopt when it is.
std::optional<PlatformError> awaitRecordStream(PulseConnection& connection, pa_stream* stream,
                                               const std::string& expectedDevice,
                                               pa_usec_t deadline, const char* what);

// Describes a stream that the server put on another device; empty when it is on expected.
std::string deviceMismatch(pa_stream* stream, const std::string& expected);

// Hands every readable chunk to take(const uint8_t* data, size_t size), then drops it.
// A null data pointer stands for a hole in the stream.
template <typename Take>
void readChunks(pa_stream* stream, Take&& take) {
  const void* data = nullptr;
  size_t size = 0;
  while (pa_stream_peek(stream, &data, &size) == 0 && size > 0) {
    take(static_cast<const uint8_t*>(data), size);
    pa_stream_drop(stream);
  }
}

}  // namespace mivex
