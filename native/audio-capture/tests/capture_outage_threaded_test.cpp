#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
constexpr SourceKind kSystem = SourceKind::monitor;
const std::string kReason = "audio server connection ended: Connection terminated";

std::string line(const char* type, const std::string& msg) {
  return std::string("{\"type\":\"") + type + "\",\"msg\":\"" + msg + "\"}";
}

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

size_t count(const Lines& lines, const std::string& prefix) {
  size_t n = 0;
  for (const auto& l : lines) n += startsWith(l, prefix);
  return n;
}

// A capture in both sources whose server goes away; what the tool says is read back
// from standard error while the reconnect loop works on its own thread.
class CaptureOutageTest : public testing::Test {
 protected:
  void SetUp() override {
    controller_.start(CaptureSettings{});
    streams_.emplace();
  }
  void TearDown() override { controller_.stop(); }

  // Without the lines that tell of the first blocks: debug lines and first_audio.
  Lines lines() const {
    Lines said = streams_->stderrLines();
    std::erase_if(said, [](const std::string& l) {
      return startsWith(l, "{\"type\":\"debug\"") ||
             startsWith(l, "{\"type\":\"status\",\"msg\":\"first_audio\"");
    });
    return said;
  }
  // What was said; the streams end here, so that the failures that follow are seen.
  Lines finish() {
    Lines said = lines();
    streams_.reset();
    return said;
  }

  // Waits, within a bound far above the loop's pauses, for what it names; a failure is
  // told once the streams have ended.
  bool waitFor(const std::function<bool()>& done, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        timedOut_ += std::string(what) + "; ";
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
  bool running(SourceKind kind, size_t opened) const {
    auto records = platform_.opened(kind);
    return records.size() == opened && records.back()->running;
  }
  // Both streams fail in one turn of the loop, as with a real server.
  void loseServer() {
    const auto turn = platform_.loopTurn();
    platform_.report(kMic, SourceEvent::serverLost(kReason));
    platform_.report(kSystem, SourceEvent::serverLost("Bad state"));
  }
  bool deliverBlocks() {
    const test::FakeFrames mono{{SampleFormat::float32, 48000, 1}, std::vector<float>(960, 0.1f)};
    const test::FakeFrames stereo{{SampleFormat::float32, 48000, 2},
                                  std::vector<float>(1920, 0.1f)};
    return platform_.deliver(kSystem, stereo) && platform_.deliver(kMic, mono);
  }

  test::FakePlatform platform_;
  test::StdoutPcm pcm_;
  DropReporter drops_;
  CaptureController controller_{platform_, pcm_, drops_};
  std::optional<test::CapturedStreams> streams_;
  std::string timedOut_;
};

TEST_F(CaptureOutageTest, SourcesReopenAndTheFirstBlockTellsTheGap) {
  const auto lost = std::chrono::steady_clock::now();
  loseServer();
  waitFor([&] { return running(kSystem, 2) && running(kMic, 2); }, "both sources reopened");
  const Lines beforeData = lines();
  std::this_thread::sleep_for(50ms);
  const bool delivered = deliverBlocks() && deliverBlocks();
  const auto elapsedMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - lost)
          .count();
  controller_.start(CaptureSettings{});
  const Lines said = finish();

  ASSERT_EQ(timedOut_, "");
  // The loop thread may still tell the second stream's loss while the round begins.
  Lines losses = beforeData;
  std::sort(losses.begin(), losses.end());
  EXPECT_EQ(losses, (Lines{line("warn", "audio_server_lost: " + kReason),
                           line("warn", "mic_lost: " + kReason),
                           line("warn", "system_audio_lost: Bad state")}))
      << "one loss told once; a reopened source says nothing of its device";
  EXPECT_EQ(platform_.opened(kMic)[0]->stops, 1);
  EXPECT_EQ(platform_.opened(kSystem)[0]->stops, 1);
  ASSERT_TRUE(delivered);
  const std::string backPrefix = "{\"type\":\"status\",\"msg\":\"audio_server_back\",\"gap_ms\":";
  ASSERT_EQ(count(said, backPrefix), 1u) << testing::PrintToString(said);
  ASSERT_EQ(said.size(), beforeData.size() + 2) << testing::PrintToString(said);
  const std::string& back = said[beforeData.size()];
  ASSERT_TRUE(startsWith(back, backPrefix)) << back;
  const long gapMs = std::stol(back.substr(backPrefix.size()));
  EXPECT_GE(gapMs, 150) << "the first pause and the wait after the reopen";
  EXPECT_LE(gapMs, elapsedMs);
  EXPECT_EQ(said.back(), line("warn", "Already capturing"));
}

// A second loss after the return is a second outage; one that keeps failing is retried
// with growing pauses and ended by STOP, which says what the capture had opened.
TEST_F(CaptureOutageTest, RetriesPauseLongerAndStopEndsThem) {
  loseServer();
  waitFor([&] { return running(kMic, 2); }, "the first return");
  const bool delivered = deliverBlocks();
  platform_.setStartError(kSystem, PlatformError{"Connection refused"});
  loseServer();
  waitFor([&] { return platform_.opened(kSystem).size() >= 3; }, "a failed attempt");
  std::this_thread::sleep_for(1500ms);
  const size_t attempts = platform_.opened(kSystem).size() - 2;
  const size_t micsOpened = platform_.opened(kMic).size();

  const auto stopAsked = std::chrono::steady_clock::now();
  controller_.stop();
  const auto stopTook = std::chrono::steady_clock::now() - stopAsked;
  const Lines said = finish();
  ASSERT_EQ(timedOut_, "");
  EXPECT_TRUE(delivered);
  // Pauses of 0.1, 0.2, 0.4 and 0.8 s fit about four attempts into 1.5 s.
  EXPECT_GE(attempts, 2u);
  EXPECT_LE(attempts, 5u) << "pauses grow";
  EXPECT_EQ(micsOpened, 2u) << "the microphone waits for system audio";
  EXPECT_LT(stopTook, 1s) << "STOP waits for no pause";
  EXPECT_EQ(count(said, "{\"type\":\"warn\",\"msg\":\"audio_server_lost: "), 2u);
  EXPECT_EQ(count(said, "{\"type\":\"status\",\"msg\":\"audio_server_back\""), 1u);
  EXPECT_EQ(Lines(said.end() - 3, said.end()),
            (Lines{line("status", "system_stopped"), line("status", "mic_stopped"),
                   "{\"type\":\"status\",\"msg\":\"capture_stopped\",\"pcm_bytes\":0}"}));
  const size_t afterStop = platform_.opened(kSystem).size();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(platform_.opened(kSystem).size(), afterStop) << "no attempt after STOP";

  platform_.setStartError(kSystem, std::nullopt);
  controller_.start(CaptureSettings{});
  EXPECT_TRUE(running(kSystem, afterStop + 1));
  EXPECT_TRUE(platform_.opened(kMic).back()->running);
}

// A microphone-only capture tells the outage once: no stall line while the server is away.
TEST_F(CaptureOutageTest, MicrophoneOnlyOutageIsNoStall) {
  controller_.stop();
  CaptureSettings micOnly;
  micOnly.mode = CaptureMode::micOnly;
  controller_.start(micOnly);
  streams_.emplace();
  const bool delivered =
      platform_.deliver(kMic, {{SampleFormat::float32, 48000, 1}, std::vector<float>(960, 0.1f)});
  platform_.setStartError(kMic, PlatformError{"Connection refused"});  // the server stays away
  platform_.report(kMic, SourceEvent::serverLost(kReason));
  std::this_thread::sleep_for(500ms);  // past the 200 ms a stall takes
  const Lines said = finish();
  EXPECT_TRUE(delivered);
  EXPECT_EQ(said, (Lines{line("warn", "mic_lost: " + kReason),
                         line("warn", "audio_server_lost: " + kReason)}));
  EXPECT_GE(platform_.opened(kMic).size(), 2u);
}

// A source lost on its own (its device gone) leaves the server alone: nothing reopens.
TEST_F(CaptureOutageTest, ALostDeviceIsNoOutage) {
  platform_.report(kMic, SourceEvent::lost("the source went away"));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(finish(), Lines{line("warn", "mic_lost: the source went away")});
  EXPECT_EQ(platform_.opened(kMic).size(), 1u);
}

}  // namespace
}  // namespace mivex
