#pragma once

#include <memory>

#include "platform/audio_engine.h"
#include "platform/screen_capture.h"

namespace mivex {

// The services the audio tool takes from the system.
class Platform {
 public:
  virtual ~Platform() = default;
  // A new engine whose input node is the default input device.
  virtual std::unique_ptr<AudioEngine> makeAudioEngine() = 0;
  virtual ScreenCapture& screenCapture() = 0;
};

// Picks the backend at start-up (see backends/platform_factory.cpp).
std::unique_ptr<Platform> makePlatform();

}  // namespace mivex
