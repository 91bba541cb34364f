#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/capture_source.h"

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

// The audio system as the tool sees it: sources to capture and the device list. Called
// from the command worker (or the main thread, for the list). Device events would be
// one more callback here.
class Platform {
 public:
  virtual ~Platform() = default;
  // A source that delivers nothing until started.
  virtual std::unique_ptr<CaptureSource> openSource(const SourceDescription& description,
                                                    SourceCallbacks callbacks) = 0;
  // Every source and sink; an error when the system cannot be asked.
  virtual std::optional<std::vector<DeviceListing>> listDevices(PlatformError& error) = 0;
};

// Picks the backend at start-up (see backends/platform_factory.cpp).
std::unique_ptr<Platform> makePlatform();

}  // namespace mivex
