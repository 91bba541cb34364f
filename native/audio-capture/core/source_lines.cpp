#include "core/source_lines.h"

#include <algorithm>
#include <vector>

#include "core/audio_convert.h"
#include "core/number_format.h"
#include "core/status_log.h"

namespace mivex {
namespace {

const float* samplesOf(const CapturedFrames& frames) {
  return static_cast<const float*>(frames.data);
}

int64_t sampleCount(const CapturedFrames& frames) {
  return int64_t{frames.frames} * frames.format.channels;
}

std::string key(const char* name, const std::string& value) {
  return std::string(",\"") + name + "\":\"" + escapeJsonText(value) + "\"";
}

}  // namespace

// The converter reads the frames as planes, which the debug line has always called
// not interleaved.
void logMicFormat(const StreamFormat& format) {
  const std::string rate = formatShortest(format.rate);
  const std::string channels = std::to_string(format.channels);
  const bool isFloat = format.sample == SampleFormat::float32;
  log("status", "mic_format: " + rate + "Hz, " + channels + "ch");
  log("debug", "mic_format_full sampleRate=" + rate + " channels=" + channels +
                   " commonFormat=" + (isFloat ? "1" : "0") + " interleaved=false");
}

std::string startedLine(SourceKind kind, const SourceDevice& device) {
  std::string line;
  if (kind == SourceKind::microphone) {
    line = "{\"type\":\"status\",\"msg\":\"mic_started\"";
    if (!device.name.empty()) line += key("device", device.name);
  } else {
    line = "{\"type\":\"status\",\"msg\":\"system_started\"" + key("device", device.name);
  }
  if (!device.description.empty()) line += key("description", device.description);
  return line + "}\n";
}

// Packed interleaved 32-bit floats, in the fields this line has always named.
std::string systemFormatLine(const CapturedFrames& frames) {
  const std::string bytesPerFrame = std::to_string(4 * frames.format.channels);
  return "sys_format rate=" + formatShortest(frames.format.rate) +
         " channels=" + std::to_string(frames.format.channels) + " bitsPerChannel=32" +
         " bytesPerFrame=" + bytesPerFrame + " bytesPerPacket=" + bytesPerFrame +
         " framesPerPacket=1 flags=0x9(Float|Packed) totalLength=" +
         std::to_string(sampleCount(frames) * 4) + " frameCount=" + std::to_string(frames.frames) +
         " isNonInterleaved=false";
}

std::string micBufferLine(int64_t count, const CapturedFrames& frames) {
  const int64_t channels = frames.format.channels;
  std::vector<float> channel0(frames.frames);
  for (size_t k = 0; k < channel0.size(); ++k) channel0[k] = samplesOf(frames)[k * channels];
  const auto n = static_cast<int64_t>(channel0.size());
  return "mic_buf#" + std::to_string(count) + " frames=" + std::to_string(frames.frames) +
         " ch=" + std::to_string(channels) +
         " ch0Rms=" + formatFixed(rmsFloatPtr(channel0.data(), n), 4) +
         " first8=" + formatSampleList(channel0.data(), std::min<int64_t>(n, 8));
}

std::string systemBufferLine(int64_t count, const CapturedFrames& frames) {
  const int64_t raw = sampleCount(frames);
  return "sys_buf#" + std::to_string(count) + " rawFloats=" + std::to_string(raw) +
         " rawRms=" + formatFixed(rmsFloatPtr(samplesOf(frames), raw), 4) +
         " first8=" + formatSampleList(samplesOf(frames), std::min<int64_t>(raw, 8));
}

std::string postResampleLine(int64_t count, const SampleBlock& block) {
  const auto n = static_cast<int64_t>(block.size());
  return "sys_buf#" + std::to_string(count) + " postResample n=" + std::to_string(n) +
         " rms=" + formatFixed(rmsFloatPtr(block.data(), n), 4);
}

}  // namespace mivex
