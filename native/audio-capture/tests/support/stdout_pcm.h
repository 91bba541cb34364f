#pragma once

#include <unistd.h>

#include "core/drop_reporter.h"
#include "core/pcm_output.h"

namespace mivex::test {

// The tool's PCM output on whatever fd 1 is at the time, for tests that read it back
// (CapturedStreams): a file takes every block at once, so nothing waits in the buffer.
class StdoutPcm : public PcmSink {
 public:
  void write(const uint8_t* bytes, size_t size) override { output_.write(bytes, size); }

 private:
  DropReporter drops_;
  HostGone hostGone_;
  PcmOutput output_{STDOUT_FILENO, drops_, hostGone_};
};

}  // namespace mivex::test
