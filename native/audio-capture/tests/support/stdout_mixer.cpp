#include "support/stdout_mixer.h"

#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/std_streams.h"
#include "support/stdout_pcm.h"

namespace mivex::test {
namespace {

// The mixer with the outputs it refers to, kept alive together.
struct StdoutMixer {
  StdoutPcm sink;
  DropReporter drops;
  AudioMixer mixer{sink, writeStderr, drops};
};

}  // namespace

std::shared_ptr<AudioMixer> makeStdoutMixer() {
  auto whole = std::make_shared<StdoutMixer>();
  return std::shared_ptr<AudioMixer>(whole, &whole->mixer);
}

}  // namespace mivex::test
