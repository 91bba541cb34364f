#include "core/mic_capture.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/audio_convert.h"
#include "core/audio_mixer.h"
#include "core/globals.h"
#include "core/number_format.h"
#include "core/status_log.h"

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

// Channel 0's samples; an interleaved tap format holds them at every channels-th float
// of the one pointer, and a format without channels has none.
SampleBlock channelZero(const AudioPcmBuffer& buffer, const AudioFormat& format) {
  int64_t frames = buffer.frameLength;
  int64_t channels = format.channelCount;
  if (channels == 0) return {};
  const float* first = buffer.floatChannelData[0];
  if (!format.isInterleaved) return SampleBlock(first, first + frames);
  SampleBlock samples(static_cast<size_t>(frames));
  for (int64_t k = 0; k < frames; ++k) samples[k] = first[k * channels];
  return samples;
}

void logBuffer(int64_t bufCount, const AudioPcmBuffer& buffer, const AudioFormat& format) {
  SampleBlock channel0 = channelZero(buffer, format);
  auto count = static_cast<int64_t>(channel0.size());
  log("debug", "mic_buf#" + std::to_string(bufCount) +
                   " frames=" + std::to_string(buffer.frameLength) +
                   " ch=" + std::to_string(format.channelCount) +
                   " ch0Rms=" + formatFixed(rmsFloatPtr(channel0.data(), count), 4) +
                   " first8=" + formatSampleList(channel0.data(), std::min<int64_t>(count, 8)));
}

SampleBlock interleavePlanes(const float* const* planes, int64_t frames, int64_t channels,
                             int64_t stride) {
  SampleBlock out(static_cast<size_t>(frames * channels));
  for (int64_t c = 0; c < channels; ++c) {
    for (int64_t k = 0; k < frames; ++k) out[k * channels + c] = planes[c][k * stride];
  }
  return out;
}

SampleBlock convert(const AudioPcmBuffer& buffer, const AudioFormat& format) {
  int64_t frames = buffer.frameLength;
  int64_t channels = format.channelCount;
  const float* const* planes = buffer.floatChannelData;
  if (frames == 0 || channels == 0) return {};
  if (channels == 1) {
    return resampleToMono16k(SampleBlock(planes[0], planes[0] + frames), format.sampleRate);
  }
  if (format.isInterleaved) return toMono16k(planes[0], frames, channels, format.sampleRate);
  SampleBlock interleaved = interleavePlanes(planes, frames, channels, buffer.stride);
  return toMono16k(interleaved.data(), frames, channels, format.sampleRate);
}

}  // namespace

MicCapture::MicCapture(std::unique_ptr<AudioEngine> engine, std::shared_ptr<AudioMixer> mixer)
    : engine_(std::move(engine)), mixer_(std::move(mixer)) {}

MicCapture::~MicCapture() {
  stop();
}

void MicCapture::start() {
  if (isRunning_) return;
  AudioInputNode& node = engine_->inputNode();
  engine_->prepare();  // a failure comes back from start()
  AudioFormat tapFormat = node.outputFormat(kBus);
  logFormat(tapFormat);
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
  log("status", "mic_started");
}

void MicCapture::stop() {
  if (!isRunning_) return;
  engine_->inputNode().removeTap(kBus);
  engine_->stop();
  isRunning_ = false;
}

void MicCapture::handleBuffer(const AudioPcmBuffer& buffer, const AudioFormat& tapFormat) {
  if (buffer.floatChannelData == nullptr) return;
  ++bufCount_;
  if (VERBOSE_AUDIO && bufCount_ <= kVerboseBuffers) {
    logBuffer(bufCount_, buffer, tapFormat);
  }
  mixer_->pushMic(convert(buffer, tapFormat));
}

}  // namespace mivex
