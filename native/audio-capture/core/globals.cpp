/*
 * Holds the audio settings' defaults; only the exact text "linear" selects linear, so null or
 * "Linear" gives bandLimited.
 */
#include "core/globals.h"

#include <string_view>

namespace mivex {

bool VERBOSE_AUDIO = false;
ResamplerKind AUDIO_RESAMPLER = ResamplerKind::bandLimited;

ResamplerKind resamplerKindNamed(const char* value) {
  if (value && std::string_view(value) == "linear") return ResamplerKind::linear;
  return ResamplerKind::bandLimited;
}

}  // namespace mivex
