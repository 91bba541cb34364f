#include "backends/pulse/pulse_platform.h"

#include "backends/pulse/pulse_audio_engine.h"
#include "backends/pulse/pulse_screen_capture.h"

namespace mivex {
namespace {

class PulsePlatform : public Platform {
 public:
  std::unique_ptr<AudioEngine> makeAudioEngine() override {
    return std::make_unique<PulseAudioEngine>();
  }
  ScreenCapture& screenCapture() override { return screenCapture_; }

 private:
  PulseScreenCapture screenCapture_;
};

}  // namespace

std::unique_ptr<Platform> makePulsePlatform() {
  return std::make_unique<PulsePlatform>();
}

}  // namespace mivex
