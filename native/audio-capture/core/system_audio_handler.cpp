/*
 * Turns the system-audio stream's sample buffers into blocks for the mixer. Each callback turns
 * away what it cannot decode, counts lost frames, lays the bytes out as channel planes, has
 * converter_ resample them under the mixer's current rate correction and pushes the result. The
 * planes point into the sample's own memory or into alignedCopy_, so they hold only for that
 * callback. The working buffers are members reused from call to call, so callbacks must not
 * overlap; a restart crosses threads through an atomic flag.
 */
#include "core/system_audio_handler.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/audio_convert.h"
#include "core/audio_mixer.h"
#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/number_format.h"
#include "core/status_log.h"

namespace mivex {
namespace {

constexpr int64_t kVerboseBuffers = 5;

// The index is the bit number, so the order must follow the flag bits: 0x9 sets bits 0 and 3 and
// reads "Float|Packed".
constexpr std::array<std::string_view, 7> kFlagNames = {
    "Float", "BigEndian", "SignedInt", "Packed", "AlignedHigh", "NonInterleaved", "NonMixable"};

// What the decoder takes from one accepted sample.
struct DecodedLayout {
  // Refers to the sample's description, so a layout must not outlive the callback.
  const AudioStreamBasicDescription& format;
  bool planar;
  size_t totalLength;
  int64_t frameCount;  // as the format gives it, for the format line
};

// The check on mBytesPerFrame also guards the division in framesIn.
bool isDecodable(const AudioStreamBasicDescription& format) {
  return (format.mFormatFlags & kAudioFormatFlagIsFloat) != 0 && format.mBitsPerChannel == 32 &&
         format.mBytesPerFrame != 0;
}

// In planar data mBytesPerFrame covers one channel, so the quotient counts the frames of every
// plane: 7680 bytes at 4 per frame give 1920, or 960 for each of two channels. A channel count of
// 0 divides by 1.
int64_t framesIn(const AudioStreamBasicDescription& format, size_t totalLength, bool planar) {
  int64_t frames = static_cast<int64_t>(totalLength / format.mBytesPerFrame);
  if (planar) frames /= std::max<int64_t>(format.mChannelsPerFrame, 1);
  return frames;
}

std::string hex(uint32_t value) {
  // Eight hex digits and the terminator.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%x", value);
  return buf;
}

std::string formatLine(const DecodedLayout& layout) {
  const auto& f = layout.format;
  return "sys_format rate=" + formatShortest(f.mSampleRate) +
         " channels=" + std::to_string(f.mChannelsPerFrame) +
         " bitsPerChannel=" + std::to_string(f.mBitsPerChannel) +
         " bytesPerFrame=" + std::to_string(f.mBytesPerFrame) +
         " bytesPerPacket=" + std::to_string(f.mBytesPerPacket) +
         " framesPerPacket=" + std::to_string(f.mFramesPerPacket) + " flags=0x" +
         hex(f.mFormatFlags) + "(" + describeFormatFlags(f.mFormatFlags) +
         ") totalLength=" + std::to_string(layout.totalLength) +
         " frameCount=" + std::to_string(layout.frameCount) +
         " isNonInterleaved=" + (layout.planar ? "true" : "false");
}

std::string rawLine(int64_t n, const float* samples, int64_t rawFloats) {
  return "sys_buf#" + std::to_string(n) + " rawFloats=" + std::to_string(rawFloats) +
         " rawRms=" + formatFixed(rmsFloatPtr(samples, rawFloats), 4) +
         " first8=" + formatSampleList(samples, std::min<int64_t>(rawFloats, 8));
}

std::string postResampleLine(int64_t n, const SampleBlock& block) {
  auto count = static_cast<int64_t>(block.size());
  return "sys_buf#" + std::to_string(n) + " postResample n=" + std::to_string(count) +
         " rms=" + formatFixed(rmsFloatPtr(block.data(), count), 4);
}

// The samples as floats, in place when the bytes are float-aligned (as the platform
// delivers them), else from an aligned copy.
const float* floatsAt(const uint8_t* data, size_t floatCount, std::vector<float>& copy) {
  if (reinterpret_cast<uintptr_t>(data) % alignof(float) == 0) {
    return reinterpret_cast<const float*>(data);
  }
  copy.resize(floatCount);
  // An empty vector's data() may be null, which memcpy must not be given.
  if (floatCount > 0) std::memcpy(copy.data(), data, floatCount * sizeof(float));
  return copy.data();
}

// Whole frames that the bytes hold: a format that claims more floats is cut to them.
int64_t usableFrames(const DecodedLayout& layout) {
  // With two interleaved channels but mBytesPerFrame 4, 7680 bytes claim 1920 frames; the 1920
  // floats there hold only 960.
  int64_t channels = layout.format.mChannelsPerFrame;
  int64_t available = static_cast<int64_t>(layout.totalLength / sizeof(float));
  int64_t frames = layout.frameCount;
  if (channels > 0) frames = std::min(frames, available / channels);
  return frames;
}

// The frames as planes (interleaved: base + c, stride the channel count), in planes.
FrameView framesOf(const DecodedLayout& layout, const float* samples,
                   std::vector<const float*>& planes) {
  const int64_t channels = layout.format.mChannelsPerFrame;
  const int64_t frames = usableFrames(layout);
  // No frame, no table: a bogus channel count must not size one.
  if (frames < 1 || channels < 1) return {};
  planes.resize(static_cast<size_t>(channels));
  // For 960 stereo frames the second channel starts at samples + 960 when planar, and at samples +
  // 1 with stride 2 when interleaved.
  for (int64_t c = 0; c < channels; ++c) planes[c] = samples + (layout.planar ? c * frames : c);
  return {planes.data(), frames, channels, layout.planar ? 1 : channels};
}

}  // namespace

// Bits above the seventh have no name, so 0x80 alone also gives "(none)".
std::string describeFormatFlags(uint32_t flags) {
  std::string names;
  for (size_t bit = 0; bit < kFlagNames.size(); ++bit) {
    if ((flags & (1u << bit)) == 0) continue;
    if (!names.empty()) names += "|";
    names += kFlagNames[bit];
  }
  return names.empty() ? "(none)" : names;
}

SystemAudioHandler::SystemAudioHandler(std::shared_ptr<AudioMixer> mixer, DropReporter& drops)
    : mixer_(std::move(mixer)), drops_(drops) {}

void SystemAudioHandler::didOutputSampleBuffer(const MediaSample& sample, StreamOutputType type) {
  if (type != StreamOutputType::audio || !sample.isValid) return;
  if (!sample.streamDescription || !sample.hasDataBuffer) return;
  const AudioStreamBasicDescription& format = *sample.streamDescription;
  if (!isDecodable(format)) return;
  // Counted before the data is checked, so a sample without readable bytes still reports its lost
  // frames; the format must already be accepted because its rate scales them.
  drops_.add(DropSource::system, targetSamplesFor(sample.lostFrames, format.mSampleRate));
  if (sample.dataPointerStatus != 0 || sample.data == nullptr) return;

  bool planar = (format.mFormatFlags & kAudioFormatFlagIsNonInterleaved) != 0;
  DecodedLayout layout{format, planar, sample.totalLength,
                       framesIn(format, sample.totalLength, planar)};
  // Numbers accepted buffers only and runs on across restarts, so the format is logged once per
  // handler.
  int64_t n = ++bufCount_;
  if (n == 1) log("debug", formatLine(layout));

  // The exchange takes each request once and pairs with the release in restart(); resetting here
  // keeps converter_ on the serial queue.
  if (restartPending_.exchange(false, std::memory_order_acquire)) converter_.reset();
  int64_t rawFloats = static_cast<int64_t>(sample.totalLength / sizeof(float));
  const float* samples = floatsAt(sample.data, static_cast<size_t>(rawFloats), alignedCopy_);
  bool verbose = VERBOSE_AUDIO && n <= kVerboseBuffers;
  if (verbose) log("debug", rawLine(n, samples, rawFloats));
  converter_.convert(framesOf(layout, samples, planes_), format.mSampleRate,
                     mixer_->systemRateCorrectionPpm(), block_);
  if (verbose) log("debug", postResampleLine(n, block_));
  mixer_->pushSystem(block_);
}

}  // namespace mivex
