#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/screen_capture.h"

namespace mivex {

class AudioMixer;

// Names the set linear-PCM flag bits, "Float|Packed|NonInterleaved"; "(none)" when none is set.
std::string describeFormatFlags(uint32_t flags);

// The system-audio stream's audio output: decodes each 32-bit float sample buffer
// into a 16 kHz block for AudioMixer::pushSystem. Called on the stream's serial queue.
class SystemAudioHandler : public StreamOutput {
 public:
  explicit SystemAudioHandler(std::shared_ptr<AudioMixer> mixer);
  void didOutputSampleBuffer(const MediaSample& sample, StreamOutputType type) override;

 private:
  std::shared_ptr<AudioMixer> mixer_;
  int64_t bufCount_ = 0;  // serial queue only
};

// The stream's screen output: discards every frame.
class VideoNoopHandler : public StreamOutput {
 public:
  void didOutputSampleBuffer(const MediaSample&, StreamOutputType) override {}
};

}  // namespace mivex
