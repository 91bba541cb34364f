/*
 * Serves the platform interface without touching any audio system. openSource succeeds and drops
 * its description and callbacks, so the failure shows only at start(); listDevices fails at once,
 * with the same text.
 */
#include "backends/no_device/no_device_platform.h"

namespace mivex {
namespace {

constexpr const char* kNoDevices = "no audio devices on this system";

class NoDeviceSource : public CaptureSource {
 public:
  std::optional<PlatformError> start() override { return PlatformError{kNoDevices}; }
  // start() acquires nothing, so there is nothing to release.
  void stop() override {}
};

class NoDevicePlatform : public Platform {
 public:
  std::unique_ptr<CaptureSource> openSource(const SourceDescription&, SourceCallbacks) override {
    return std::make_unique<NoDeviceSource>();
  }
  std::optional<std::vector<DeviceListing>> listDevices(PlatformError& error) override {
    error.description = kNoDevices;
    return std::nullopt;
  }
};

}  // namespace

std::unique_ptr<Platform> makeNoDevicePlatform() {
  return std::make_unique<NoDevicePlatform>();
}

}  // namespace mivex
