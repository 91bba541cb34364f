#pragma once

#include <chrono>
#include <memory>

#include "core/audio_mixer.h"

namespace mivex::test {

// A mixer whose PCM and lines go to the process's standard streams, for tests of the
// sources that read their output back from there (CapturedStreams); clock: the mixer's.
std::shared_ptr<AudioMixer> makeStdoutMixer(
    AudioMixer::Clock clock = std::chrono::steady_clock::now);

}  // namespace mivex::test
