#pragma once

#include "core/globals.h"

namespace mivex::test {

// Chooses the process-wide resampler for as long as it lives; declared before the
// objects that read it at construction.
struct ResamplerSetting {
  explicit ResamplerSetting(ResamplerKind kind) { AUDIO_RESAMPLER = kind; }
  ~ResamplerSetting() { AUDIO_RESAMPLER = ResamplerKind::bandLimited; }
  ResamplerSetting(const ResamplerSetting&) = delete;
  ResamplerSetting& operator=(const ResamplerSetting&) = delete;
};

}  // namespace mivex::test
