#pragma once

#include <unistd.h>

#include "core/drop_reporter.h"
#include "core/pcm_output.h"
#include "support/pcm_serving_thread.h"

namespace mivex::test {

// The tool's PCM output on whatever fd 1 is at the time, for tests that read it back
// (CapturedStreams). A file is written by the serving thread; each write waits for it,
// so every block can be read back at once.
class StdoutPcm : public PcmSink {
 public:
  void write(const uint8_t* bytes, size_t size) override {
    output_.write(bytes, size);
    output_.finish(std::chrono::seconds(10));
  }
  void setChannels(int channels) override { output_.setChannels(channels); }

 private:
  DropReporter drops_;
  HostGone hostGone_;
  PcmOutput output_{STDOUT_FILENO, drops_, hostGone_};
  PcmServingThread serving_{output_};
};

}  // namespace mivex::test
