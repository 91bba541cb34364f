#pragma once

#include <cstdint>
#include <string>

#include "core/sample_conversion.h"
#include "platform/capture_source.h"

namespace mivex {

// The words of the sources' status and debug lines, as hosts have always read them.

// "mic_format: 48000.0Hz, 1ch" and its debug companion.
void logMicFormat(const StreamFormat& format);
// The mic_started or system_started line for the device that runs.
std::string startedLine(SourceKind kind, const SourceDevice& device);
// The first system-audio buffer's format, once per process.
std::string systemFormatLine(const CapturedFrames& frames);
// The first buffers of each source, with MIVEX_AUDIO_VERBOSE=1.
std::string micBufferLine(int64_t count, const CapturedFrames& frames);
std::string systemBufferLine(int64_t count, const CapturedFrames& frames);
std::string postResampleLine(int64_t count, const SampleBlock& block);

}  // namespace mivex
