#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/source_converter.h"
#include "platform/audio_engine.h"

namespace mivex {

class AudioMixer;
class DropReporter;

// The default microphone: connects to it, reads its format, installs a tap, starts the
// engine, and turns every tapped buffer into a 16 kHz block for AudioMixer::pushMic;
// frames the engine reports lost are counted as dropped microphone audio.
// start() and the stop sequence run on the command worker; the tap on the engine's thread.
class MicCapture {
 public:
  static constexpr uint32_t kTapBufferFrames = 4096;

  MicCapture(std::unique_ptr<AudioEngine> engine, std::shared_ptr<AudioMixer> mixer,
             DropReporter& drops);
  // Removes a tap still installed, so no buffer reaches a destroyed capture.
  ~MicCapture();
  MicCapture(const MicCapture&) = delete;
  MicCapture& operator=(const MicCapture&) = delete;

  // Starts the microphone unless it runs; reports its outcome in status lines.
  void start();
  // The controller's stop sequence: removes the tap, stops the engine, clears isRunning.
  // Does nothing when not running.
  void stop();

  bool isRunning() const { return isRunning_; }
  AudioEngine& engine() { return *engine_; }

 private:
  void handleBuffer(const AudioPcmBuffer& buffer, const AudioFormat& tapFormat);
  FrameView framesOf(const AudioPcmBuffer& buffer, const AudioFormat& tapFormat);

  std::unique_ptr<AudioEngine> engine_;
  bool isRunning_ = false;  // command worker only
  std::shared_ptr<AudioMixer> mixer_;
  DropReporter& drops_;
  // Tap thread only, or the command worker while no tap is installed:
  int64_t bufCount_ = 0;
  SourceConverter converter_;
  std::vector<const float*> planes_;  // an interleaved tap format's channel pointers
  SampleBlock block_;                 // the block handed to the mixer
};

}  // namespace mivex
