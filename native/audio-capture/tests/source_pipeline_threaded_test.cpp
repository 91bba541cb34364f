#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/audio_mixer.h"
#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/source_pipeline.h"
#include "doubles/fake_platform.h"
#include "support/captured_streams.h"
#include "support/stdout_mixer.h"

namespace mivex {
namespace {

// The stop sequence runs on the command worker while the loop thread delivers: every
// block that reached the pipeline is pushed whole, none after its source stopped.
TEST(SourcePipelineThreadedTest, StopAndRestartWhileTheLoopThreadDelivers) {
  VERBOSE_AUDIO = true;
  std::optional<test::CapturedStreams> streams{std::in_place};
  test::FakePlatform platform;
  platform.script(SourceKind::microphone).format = StreamFormat{SampleFormat::float32, 48000, 2};
  DropReporter drops;
  SourcePipeline mic(SourceKind::microphone, test::makeStdoutMixer(), drops);
  mic.start(platform);

  constexpr int kBlocks = 400;
  const test::FakeFrames block{{SampleFormat::float32, 48000, 2}, std::vector<float>(960, 0.25f)};
  int delivered = 0;
  std::atomic<bool> restarting{true};
  // Delivers through the restarts and on until a block got through: on a busy machine the
  // thread may have run its first blocks while the source was stopped.
  std::thread loop([&] {
    for (int i = 0; i < kBlocks || restarting.load() || delivered == 0; ++i) {
      delivered += platform.deliver(SourceKind::microphone, block);
    }
  });
  for (int i = 0; i < 20; ++i) {
    mic.stop();
    mic.start(platform);
  }
  restarting.store(false);
  loop.join();
  mic.stop();
  VERBOSE_AUDIO = false;
  const std::string pcm = streams->stdoutBytes();
  streams.reset();

  EXPECT_GT(delivered, 0);
  EXPECT_EQ(pcm.size(), 2u * 160 * delivered);
}

}  // namespace
}  // namespace mivex
