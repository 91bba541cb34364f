#pragma once

#include "core/pcm_sink.h"

namespace mivex {

// Writes each block to standard output at once under writeLock; it blocks while the
// host does not read, so it stands in only until the bounded output buffer exists.
class StdoutPcmSink : public PcmSink {
 public:
  void write(const uint8_t* bytes, size_t size) override;
};

}  // namespace mivex
