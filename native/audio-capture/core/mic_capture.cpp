/*
 * Carries microphone audio from the engine's tap to the mixer. A start prepares the engine, reads
 * the tap format and readies the converter before the tap is installed, because from then on the
 * converter belongs to the engine's thread. Each buffer adds its lost frames to the drop count, is
 * viewed as channel pointers, converted into a reused block and pushed. The running flag is set
 * only once the engine has started, so a failed start must clean up after itself: a later stop
 * would do nothing.
 */
#include "core/mic_capture.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/audio_convert.h"
#include "core/audio_mixer.h"
#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/number_format.h"
#include "core/status_log.h"
#include "core/std_streams.h"

namespace mivex {
namespace {

constexpr int kBus = 0;
constexpr int64_t kVerboseBuffers = 5;

void logFormat(const AudioFormat& format) {
  std::string rate = formatShortest(format.sampleRate);
  std::string channels = std::to_string(format.channelCount);
  log("status", "mic_format: " + rate + "Hz, " + channels + "ch");
  log("debug", "mic_format_full sampleRate=" + rate + " channels=" + channels +
                   " commonFormat=" + std::to_string(format.commonFormat) +
                   " interleaved=" + (format.isInterleaved ? "true" : "false"));
}

// Channel 0's samples, frame k at k * stride.
SampleBlock channelZero(const FrameView& frames) {
  if (frames.channels == 0 || frames.planes == nullptr) return {};
  SampleBlock samples(static_cast<size_t>(frames.frames));
  for (int64_t k = 0; k < frames.frames; ++k) samples[k] = frames.planes[0][k * frames.stride];
  return samples;
}

void logBuffer(int64_t bufCount, const AudioPcmBuffer& buffer, const FrameView& frames) {
  SampleBlock channel0 = channelZero(frames);
  auto count = static_cast<int64_t>(channel0.size());
  log("debug", "mic_buf#" + std::to_string(bufCount) + " frames=" +
                   std::to_string(buffer.frameLength) + " ch=" + std::to_string(frames.channels) +
                   " ch0Rms=" + formatFixed(rmsFloatPtr(channel0.data(), count), 4) +
                   " first8=" + formatSampleList(channel0.data(), std::min<int64_t>(count, 8)));
}

// Keys for what is known of the device, each value escaped.
std::string deviceKeys(const AudioDevice& device) {
  // Each key brings its own leading comma, so the result can follow another key directly and may
  // be empty.
  std::string keys;
  if (!device.name.empty()) keys += ",\"device\":\"" + escapeJsonText(device.name) + "\"";
  if (!device.description.empty()) {
    keys += ",\"description\":\"" + escapeJsonText(device.description) + "\"";
  }
  return keys;
}

}  // namespace

MicCapture::MicCapture(std::unique_ptr<AudioEngine> engine, std::shared_ptr<AudioMixer> mixer,
                       DropReporter& drops)
    : engine_(std::move(engine)), mixer_(std::move(mixer)), drops_(drops) {}

MicCapture::~MicCapture() {
  stop();
}

void MicCapture::start() {
  if (isRunning_) return;
  AudioInputNode& node = engine_->inputNode();
  auto prepareError = engine_->prepare();
  // The format line shows what could be read, also when the connection failed.
  AudioFormat tapFormat = node.outputFormat(kBus);
  logFormat(tapFormat);
  if (prepareError) {
    log("error", "Mic start failed: " + prepareError->description);
    return;
  }
  converter_.reset();
  converter_.prepareFor(tapFormat.sampleRate);
  // The callback holds a bare this, so the tap must not outlive the object. The format is captured
  // by value, so each buffer is read in the layout the tap was installed with.
  node.installTap(
      kBus, kTapBufferFrames, tapFormat,
      [this, tapFormat](const AudioPcmBuffer& buffer) { handleBuffer(buffer, tapFormat); });
  if (auto error = engine_->start()) {
    // One tap per bus: leaving it would make the next start fail to install.
    node.removeTap(kBus);
    log("error", "Mic start failed: " + error->description);
    return;
  }
  isRunning_ = true;
  writeStderr("{\"type\":\"status\",\"msg\":\"mic_started\"" + deviceKeys(engine_->inputDevice()) +
              "}\n");
}

void MicCapture::stop() {
  if (!isRunning_) return;
  engine_->inputNode().removeTap(kBus);
  engine_->stop();
  isRunning_ = false;
}

// An interleaved tap format holds every frame in channel 0's pointer.
FrameView MicCapture::framesOf(const AudioPcmBuffer& buffer, const AudioFormat& tapFormat) {
  const int64_t channels = tapFormat.channelCount;
  FrameView frames{buffer.floatChannelData, buffer.frameLength, channels, buffer.stride};
  if (!tapFormat.isInterleaved || channels == 0) return frames;
  planes_.resize(static_cast<size_t>(channels));
  // With two channels the pointers start at samples 0 and 1 and the stride is 2, so frame 3 of
  // channel 1 is sample 1 + 3 * 2 = 7.
  for (int64_t c = 0; c < channels; ++c) planes_[c] = buffer.floatChannelData[0] + c;
  // The view borrows planes_, so it holds only until the next call.
  frames.planes = planes_.data();
  frames.stride = channels;
  return frames;
}

void MicCapture::handleBuffer(const AudioPcmBuffer& buffer, const AudioFormat& tapFormat) {
  // Counted before the null check, so a buffer without samples still reports what was lost.
  drops_.add(DropSource::mic, targetSamplesFor(buffer.lostFrames, tapFormat.sampleRate));
  if (buffer.floatChannelData == nullptr) return;
  // A new start does not reset this, so the verbose lines cover the first buffers of the object's
  // life, not of each run.
  ++bufCount_;
  FrameView frames = framesOf(buffer, tapFormat);
  if (VERBOSE_AUDIO && bufCount_ <= kVerboseBuffers) logBuffer(bufCount_, buffer, frames);
  converter_.convert(frames, tapFormat.sampleRate, 0.0, block_);
  mixer_->pushMic(block_);
}

}  // namespace mivex
