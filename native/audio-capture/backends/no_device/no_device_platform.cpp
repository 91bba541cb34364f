/*
 * Stands in for real audio hardware with an engine and a screen capture that hold no resources.
 * Preparing, starting and asking for content all report the same error text, so callers take their
 * ordinary failure path, while the tap calls and stop() do nothing.
 */
#include "backends/no_device/no_device_platform.h"

namespace mivex {
namespace {

constexpr const char* kNoDevices = "no audio devices on this system";

class NoDeviceInputNode : public AudioInputNode {
 public:
  AudioFormat outputFormat(int) override { return {}; }
  void installTap(int, uint32_t, const AudioFormat&, AudioTapBlock) override {}
  void removeTap(int) override {}
};

class NoDeviceEngine : public AudioEngine {
 public:
  AudioInputNode& inputNode() override { return node_; }
  std::optional<PlatformError> prepare() override { return PlatformError{kNoDevices}; }
  std::optional<PlatformError> start() override { return PlatformError{kNoDevices}; }
  void stop() override {}

 private:
  NoDeviceInputNode node_;
};

class NoDeviceScreenCapture : public ScreenCapture {
 public:
  void getShareableContent(bool, bool, ShareableContentCompletion completion) override {
    // The completion runs before this function returns, on the caller's own thread, so the caller
    // must not hold a lock that the completion takes.
    completion(std::nullopt, PlatformError{kNoDevices});
  }
  std::unique_ptr<CaptureStream> makeStream(const ContentFilter&,
                                            const StreamConfiguration&) override {
    // The content request above yields nothing to capture, so there is no stream to build; callers
    // must handle null.
    return nullptr;
  }
};

class NoDevicePlatform : public Platform {
 public:
  std::unique_ptr<AudioEngine> makeAudioEngine() override {
    return std::make_unique<NoDeviceEngine>();
  }
  ScreenCapture& screenCapture() override { return screenCapture_; }

 private:
  NoDeviceScreenCapture screenCapture_;
};

}  // namespace

std::unique_ptr<Platform> makeNoDevicePlatform() {
  return std::make_unique<NoDevicePlatform>();
}

}  // namespace mivex
