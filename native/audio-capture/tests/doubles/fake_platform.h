#pragma once

#include <memory>
#include <optional>
#include <string>

#include "doubles/fake_audio_engine.h"
#include "doubles/fake_screen_capture.h"
#include "platform/platform.h"

namespace mivex::test {

// A platform of fakes. Every engine it makes reports engineFormat and starts
// with engineStartError; the newest one stays reachable for assertions.
class FakePlatform : public Platform {
 public:
  std::unique_ptr<AudioEngine> makeAudioEngine() override {
    auto engine = std::make_unique<FakeAudioEngine>();
    engine->node().setFormat(engineFormat);
    engine->setStartError(engineStartError);
    lastEngine = engine.get();
    return engine;
  }
  ScreenCapture& screenCapture() override { return screen; }

  AudioFormat engineFormat{48000.0, 1, kCommonFormatFloat32, false};
  std::optional<std::string> engineStartError;
  FakeAudioEngine* lastEngine = nullptr;
  FakeScreenCapture screen;
};

}  // namespace mivex::test
