#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/capture_controller.h"
#include "core/drop_reporter.h"
#include "doubles/fake_platform.h"
#include "support/captured_streams.h"
#include "support/stdout_pcm.h"

namespace mivex {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
constexpr SourceKind kMic = SourceKind::microphone;

std::string status(const std::string& msg) {
  return "{\"type\":\"status\",\"msg\":\"" + msg + "\"}";
}
const std::string kStopped = "{\"type\":\"status\",\"msg\":\"capture_stopped\",\"pcm_bytes\":0}";
const std::string kRefused = "{\"type\":\"warn\",\"msg\":\"Already capturing\"}";

// A capture with a tail: STOP leaves it running, to end on the tail's thread. No block
// of system audio comes, so a silent microphone is no stall.
class CaptureTailTest : public testing::Test {
 protected:
  void SetUp() override {
    CaptureSettings settings;
    settings.tail = 300ms;
    controller_.start(settings);
    streams_.emplace();
  }
  void TearDown() override { controller_.stopNow(); }

  bool deliverBlock() {
    return platform_.deliver(kMic, {{SampleFormat::float32, 48000, 1}, std::vector<float>(960)});
  }
  // Without the cue of the first block, which tells its latency.
  Lines lines() const {
    Lines said = streams_->stderrLines();
    std::erase_if(said, [](const std::string& l) { return l.find("first_audio") != l.npos; });
    return said;
  }
  // What was said; the streams end here, so that the failures that follow are seen.
  Lines finish() {
    Lines said = lines();
    streams_.reset();
    return said;
  }
  // Waits, far beyond the tail, for capture_stopped.
  bool waitStopped() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (lines().empty() || lines().back() != kStopped) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  test::FakePlatform platform_;
  test::StdoutPcm pcm_;
  DropReporter drops_;
  CaptureController controller_{platform_, pcm_, drops_};
  std::optional<test::CapturedStreams> streams_;
};

// A STOP read an hour from now keeps the tail running until the test ends it.
TEST_F(CaptureTailTest, DuringTheTailAudioFlowsStartIsRefusedAndStopDoesNothing) {
  controller_.stop(std::chrono::steady_clock::now() + 1h);
  const bool delivered = deliverBlock();
  controller_.start(CaptureSettings{});
  controller_.stop();
  const Lines during = lines();
  controller_.stopNow();
  const Lines said = finish();

  EXPECT_TRUE(delivered) << "the microphone still runs in the tail";
  EXPECT_EQ(during, (Lines{kRefused}));
  EXPECT_EQ(said, (Lines{kRefused, status("system_stopped"), status("mic_stopped"), kStopped}));
  EXPECT_FALSE(platform_.opened(kMic)[0]->running);
}

TEST_F(CaptureTailTest, TheCaptureEndsOnceTheTailHasPassedAndTheNextStartWorks) {
  const auto read = std::chrono::steady_clock::now();
  controller_.stop(read);
  const bool stopped = waitStopped();
  const auto took = std::chrono::steady_clock::now() - read;
  const Lines said = finish();
  ASSERT_TRUE(stopped) << testing::PrintToString(said);
  EXPECT_GE(took, 300ms);
  EXPECT_EQ(said, (Lines{status("system_stopped"), status("mic_stopped"), kStopped}));

  controller_.start(CaptureSettings{});
  EXPECT_EQ(platform_.opened(kMic).size(), 2u);
  EXPECT_TRUE(platform_.opened(kMic)[1]->running);
}

}  // namespace
}  // namespace mivex
