#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/source_converter.h"
#include "platform/screen_capture.h"

namespace mivex {

class AudioMixer;
class DropReporter;

// Names the set linear-PCM flag bits, "Float|Packed|NonInterleaved"; "(none)" when none is set.
std::string describeFormatFlags(uint32_t flags);

// The system-audio stream's audio output: decodes each 32-bit float sample buffer
// into a 16 kHz block for AudioMixer::pushSystem, its resampler stretched by the
// mixer's rate correction; frames the stream reports lost are counted as dropped
// system audio. Called on the stream's serial queue.
class SystemAudioHandler : public StreamOutput {
 public:
  SystemAudioHandler(std::shared_ptr<AudioMixer> mixer, DropReporter& drops);
  void didOutputSampleBuffer(const MediaSample& sample, StreamOutputType type) override;
  // Forgets the previous stream's audio before the next sample is converted; safe
  // from any thread (the command worker calls it before a new stream starts).
  void restart() { restartPending_.store(true, std::memory_order_release); }
  // Readies the conversion for the rate that the stream was asked for.
  void prepareFor(double rate) const { converter_.prepareFor(rate); }

 private:
  std::shared_ptr<AudioMixer> mixer_;
  DropReporter& drops_;
  std::atomic<bool> restartPending_{false};
  // Serial queue only:
  int64_t bufCount_ = 0;
  SourceConverter converter_;
  std::vector<const float*> planes_;
  std::vector<float> alignedCopy_;
  SampleBlock block_;  // the block handed to the mixer
};

// The stream's screen output: discards every frame.
class VideoNoopHandler : public StreamOutput {
 public:
  void didOutputSampleBuffer(const MediaSample&, StreamOutputType) override {}
};

}  // namespace mivex
