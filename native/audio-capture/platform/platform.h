#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio_engine.h"
#include "platform/screen_capture.h"

namespace mivex {

// One capture or output device, as --list-devices shows it.
struct DeviceListing {
  enum class Kind { source, sink };
  Kind kind = Kind::source;
  std::string name;
  std::string description;
  uint32_t rate = 0;
  uint32_t channels = 0;
  bool isDefault = false;
  bool isMonitor = false;
};

// The services the audio tool takes from the system.
class Platform {
 public:
  virtual ~Platform() = default;
  // A new engine whose input node is the default input device.
  virtual std::unique_ptr<AudioEngine> makeAudioEngine() = 0;
  virtual ScreenCapture& screenCapture() = 0;
  // Every source and sink; an error when the system cannot be asked.
  virtual std::optional<std::vector<DeviceListing>> listDevices(PlatformError& error) {
    error.description = "no audio devices on this system";
    return std::nullopt;
  }
};

// Picks the backend at start-up (see backends/platform_factory.cpp).
std::unique_ptr<Platform> makePlatform();

}  // namespace mivex
