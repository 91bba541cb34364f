#pragma once

#include <functional>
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

// One change of the server's devices. A removed device keeps the name and description
// it had; a new default names the device that now is. profileChanged names a card (a
// headset, a sound card), whose sources and sinks follow the profile it switched to.
struct DeviceEvent {
  enum class Change { added, removed, defaultChanged, profileChanged };
  Change change = Change::added;
  DeviceListing::Kind kind = DeviceListing::Kind::source;
  std::string name;
  std::string description;
  std::string oldProfile;  // profileChanged
  std::string newProfile;
};

// Called on a backend thread of its own; must return soon and never block.
using DeviceEventHandler = std::function<void(const DeviceEvent&)>;

// The audio system as the tool sees it: sources to capture, the device list and its
// changes. Called from the command worker (or the main thread, for the list).
class Platform {
 public:
  virtual ~Platform() = default;
  // A source that delivers nothing until started.
  virtual std::unique_ptr<CaptureSource> openSource(const SourceDescription& description,
                                                    SourceCallbacks callbacks) = 0;
  // Every source and sink; an error when the system cannot be asked.
  virtual std::optional<std::vector<DeviceListing>> listDevices(PlatformError& error) = 0;
  // Reports each later change of the capture devices (monitors left out) and outputs to
  // handler until the platform goes. Called once; a system without devices has none.
  virtual void watchDevices(DeviceEventHandler handler) { (void)handler; }
  // The process is about to end: every wait on the system, now or later, ends at once.
  // Safe from any thread; it never blocks.
  virtual void abandonWaits() {}
};

// Picks the backend at start-up (see backends/platform_factory.cpp).
std::unique_ptr<Platform> makePlatform();

}  // namespace mivex
