#pragma once

namespace mivex {

// How each source converts its audio to TARGET_SAMPLE_RATE: a band-limited streaming
// resampler, or linear interpolation block by block without a filter.
enum class ResamplerKind { bandLimited, linear };

// The rate of every sample block, of the PCM stream and of the recordings.
inline constexpr double TARGET_SAMPLE_RATE = 16000.0;

// Process-wide settings, set once at start-up before any capture runs.
extern bool VERBOSE_AUDIO;
extern ResamplerKind AUDIO_RESAMPLER;

// The resampler that MIVEX_AUDIO_RESAMPLER's value names: "linear", else the default.
ResamplerKind resamplerKindNamed(const char* value);

}  // namespace mivex
