#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_mixer.h"
#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/mic_capture.h"
#include "doubles/fake_audio_engine.h"
#include "support/captured_streams.h"
#include "support/stdout_mixer.h"

namespace mivex {
namespace {

using test::FakeAudioEngine;
using test::FakePcmBuffer;

// The stop sequence runs on the command worker while the engine's thread delivers:
// every buffer that reached the tap is pushed whole, none after the tap is gone.
TEST(MicCaptureThreadedTest, StopAndRestartWhileTheEngineThreadDelivers) {
  TARGET_SAMPLE_RATE = 16000.0;
  VERBOSE_AUDIO = true;
  std::optional<test::CapturedStreams> streams{std::in_place};
  FakeAudioEngine engine;
  engine.node().setFormat({48000.0, 2, kCommonFormatFloat32, false});
  DropReporter drops;
  MicCapture mic(engine.borrow(), test::makeStdoutMixer(), drops);
  mic.start();

  constexpr int kBuffers = 400;
  auto buffer =
      FakePcmBuffer::planar({std::vector<float>(480, 0.25f), std::vector<float>(480, 0.75f)});
  engine.node().deliverFromThread(std::vector<FakePcmBuffer>(kBuffers, buffer));
  for (int i = 0; i < 20; ++i) {
    mic.stop();
    mic.start();
  }
  engine.node().joinDeliveryThread();
  mic.stop();
  VERBOSE_AUDIO = false;
  std::string pcm = streams->stdoutBytes();
  streams.reset();

  EXPECT_EQ(engine.node().delivered() + engine.node().dropped(), kBuffers);
  EXPECT_EQ(pcm.size(), 2u * 160 * engine.node().delivered());
}

}  // namespace
}  // namespace mivex
