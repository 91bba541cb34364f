/*
 * Sends each PCM block to standard output while holding writeLock, so concurrent blocks cannot
 * interleave.
 */
#include "core/stdout_pcm_sink.h"

#include <mutex>

#include "core/globals.h"
#include "core/std_streams.h"

namespace mivex {

void StdoutPcmSink::write(const uint8_t* bytes, size_t size) {
  std::lock_guard<std::mutex> guard(writeLock);
  writeStdout(bytes, size);
}

}  // namespace mivex
