#pragma once

#include <cstdint>
#include <memory>

#include "platform/audio_engine.h"

namespace mivex {

class AudioMixer;

// The default microphone: reads the input format, installs a tap, starts the engine,
// and turns every tapped buffer into a 16 kHz block for AudioMixer::pushMic.
// start() and the stop sequence run on the command worker; the tap on the engine's thread.
class MicCapture {
 public:
  static constexpr uint32_t kTapBufferFrames = 4096;

  MicCapture(std::unique_ptr<AudioEngine> engine, std::shared_ptr<AudioMixer> mixer);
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

  std::unique_ptr<AudioEngine> engine_;
  bool isRunning_ = false;  // command worker only
  std::shared_ptr<AudioMixer> mixer_;
  int64_t bufCount_ = 0;  // tap thread only
};

}  // namespace mivex
