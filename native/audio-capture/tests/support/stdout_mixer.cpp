#include "support/stdout_mixer.h"

#include <mutex>

#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/pcm_sink.h"
#include "core/std_streams.h"

namespace mivex::test {
namespace {

class StdoutSink : public PcmSink {
 public:
  void write(const uint8_t* bytes, size_t size) override {
    std::lock_guard<std::mutex> guard(writeLock);
    writeStdout(bytes, size);
  }
};

// The mixer with the outputs it refers to, kept alive together.
struct StdoutMixer {
  StdoutSink sink;
  DropReporter drops;
  AudioMixer mixer{sink, writeStderr, drops};
};

}  // namespace

std::shared_ptr<AudioMixer> makeStdoutMixer() {
  auto whole = std::make_shared<StdoutMixer>();
  return std::shared_ptr<AudioMixer>(whole, &whole->mixer);
}

}  // namespace mivex::test
