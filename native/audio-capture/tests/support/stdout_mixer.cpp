#include "support/stdout_mixer.h"

#include <utility>

#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/std_streams.h"
#include "support/stdout_pcm.h"

namespace mivex::test {
namespace {

// The mixer with the outputs it refers to, kept alive together.
struct StdoutMixer {
  explicit StdoutMixer(AudioMixer::Clock clock)
      : mixer(sink, writeStderr, drops, std::move(clock)) {}
  StdoutPcm sink;
  DropReporter drops;
  AudioMixer mixer;
};

}  // namespace

std::shared_ptr<AudioMixer> makeStdoutMixer(AudioMixer::Clock clock) {
  auto whole = std::make_shared<StdoutMixer>(std::move(clock));
  return std::shared_ptr<AudioMixer>(whole, &whole->mixer);
}

}  // namespace mivex::test
