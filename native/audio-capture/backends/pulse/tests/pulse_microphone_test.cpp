#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "backends/pulse/pulse_audio_engine.h"
#include "backends/pulse/pulse_screen_capture.h"
#include "core/serial_queue.h"
#include "support/private_pulse_server.h"
#include "support/stderr_capture.h"
#include "support/tap_recorder.h"

namespace mivex {
namespace {

using namespace std::chrono_literals;
using test::PrivatePulseServer;
using test::TapRecorder;

// A ramp that steps by 1/10000 per frame and wraps; channel c is scaled by c + 1. A
// server that resamples keeps the steps of a ramp, except near its wrap.
constexpr float kRampStep = 1e-4f;
float ramp(uint64_t frame, unsigned channel) {
  return static_cast<float>(frame % 10000) * kRampStep * static_cast<float>(channel + 1);
}

struct FormatCase {
  unsigned rate;
  unsigned channels;
  uint32_t fragmentFrames;
  const char* channelMap;
};

class MicrophoneFormats : public testing::TestWithParam<FormatCase> {};

TEST_P(MicrophoneFormats, DeliversWholeFragmentsOfTheSourcesOwnFormatWithoutGaps) {
  const FormatCase c = GetParam();
  PrivatePulseServer server({{{"mic", c.rate, c.channels, c.channelMap}}, {"speakers"}});
  server.feed("mic", ramp);
  PulseAudioEngine engine;
  TapRecorder recorder;

  const AudioFormat format = engine.inputNode().outputFormat(0);
  EXPECT_EQ(format.sampleRate, c.rate);
  EXPECT_EQ(format.channelCount, c.channels);
  EXPECT_EQ(format.commonFormat, kCommonFormatFloat32);
  EXPECT_FALSE(format.isInterleaved);

  engine.inputNode().installTap(0, 4096, format, recorder.block(c.channels));
  ASSERT_EQ(engine.start(), std::nullopt);
  ASSERT_TRUE(recorder.waitFor(15, 5s)) << server.log();
  engine.inputNode().removeTap(0);
  const size_t afterRemoval = recorder.count();
  engine.stop();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.count(), afterRemoval) << "a buffer arrived after removeTap";

  std::vector<float> first;
  for (const auto& buffer : recorder.buffers()) {
    ASSERT_EQ(buffer.frames, c.fragmentFrames);
    for (unsigned ch = 1; ch < c.channels; ++ch)
      for (uint32_t k = 0; k < buffer.frames; ++k)
        ASSERT_NEAR(buffer.planes[ch][k], buffer.planes[0][k] * (ch + 1), 1e-4);
    first.insert(first.end(), buffer.planes[0].begin(), buffer.planes[0].end());
  }
  for (size_t i = 1; i < first.size(); ++i) {
    const bool nearWrap =
        std::min(first[i], first[i - 1]) < 0.1f || std::max(first[i], first[i - 1]) > 0.9f;
    if (nearWrap) continue;
    ASSERT_NEAR(first[i] - first[i - 1], kRampStep, 2e-5) << "gap at sample " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Rates, MicrophoneFormats,
                         testing::Values(FormatCase{48000, 1, 960, ""},
                                         FormatCase{44100, 2, 882, ""},
                                         FormatCase{48000, 2, 960, "front-right,front-left"}));

TEST(Microphone, StartsAgainOnANewConnectionAfterStop) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  PulseAudioEngine engine;
  for (int round = 0; round < 2; ++round) {
    TapRecorder recorder;
    const AudioFormat format = engine.inputNode().outputFormat(0);
    engine.inputNode().installTap(0, 4096, format, recorder.block(1));
    ASSERT_EQ(engine.start(), std::nullopt) << "round " << round;
    EXPECT_TRUE(recorder.waitFor(3, 5s)) << "round " << round;
    engine.inputNode().removeTap(0);
    engine.stop();
  }
}

struct RefusalCase {
  const char* name;
  std::function<void(PrivatePulseServer&)> arrange;
  const char* expectedText;
};

class MicrophoneRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(MicrophoneRefusals, StartFailsWithADescription) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  GetParam().arrange(server);
  PulseAudioEngine engine;
  TapRecorder recorder;
  const AudioFormat format = engine.inputNode().outputFormat(0);
  engine.inputNode().installTap(0, 4096, format, recorder.block(format.channelCount));
  const auto error = engine.start();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->description.find(GetParam().expectedText), std::string::npos)
      << error->description;
  engine.inputNode().removeTap(0);
  engine.stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MicrophoneRefusals,
    testing::Values(RefusalCase{"NoServer",
                                [](PrivatePulseServer&) { PrivatePulseServer::pointAtNoServer(); },
                                "Connection refused"},
                    RefusalCase{"MonitorAsDefaultSource",
                                [](PrivatePulseServer& s) {
                                  s.pactl({"set-default-source", "speakers.monitor"});
                                },
                                "monitor"},
                    RefusalCase{"NoSource",
                                [](PrivatePulseServer& s) {
                                  s.pactl({"unload-module", s.moduleOf("mic")});
                                  s.pactl({"unload-module", s.moduleOf("speakers")});
                                },
                                "source"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Microphone, HungServerTimesOut) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.pause();
  PulseAudioEngine engine;
  const auto begin = std::chrono::steady_clock::now();
  const AudioFormat format = engine.inputNode().outputFormat(0);
  TapRecorder recorder;
  engine.inputNode().installTap(0, 4096, format, recorder.block(1));
  const auto error = engine.start();
  const auto waited = std::chrono::steady_clock::now() - begin;
  server.resume();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->description.find("timed out"), std::string::npos) << error->description;
  EXPECT_LT(waited, kServerTimeout + 1s);
  engine.inputNode().removeTap(0);
  engine.stop();
}

struct LossCase {
  const char* name;
  std::function<void(PrivatePulseServer&)> end;
  const char* expectedText;
  const char* restartText;
};

class MicrophoneLoss : public testing::TestWithParam<LossCase> {};

TEST_P(MicrophoneLoss, WarnsOnceStopsCleanlyAndTheNextStartConnectsAnew) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  test::StderrCapture captured;
  PulseAudioEngine engine;
  TapRecorder recorder;
  const AudioFormat format = engine.inputNode().outputFormat(0);
  engine.inputNode().installTap(0, 4096, format, recorder.block(1));
  ASSERT_EQ(engine.start(), std::nullopt);
  ASSERT_TRUE(recorder.waitFor(2, 5s));

  GetParam().end(server);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (captured.warnings().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(200ms);

  const auto begin = std::chrono::steady_clock::now();
  engine.inputNode().removeTap(0);
  engine.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  const auto lines = captured.warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"mic_lost: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(GetParam().expectedText), std::string::npos) << lines[0];

  // Neither a dead server nor a monitor as the only source makes a microphone.
  const AudioFormat again = engine.inputNode().outputFormat(0);
  engine.inputNode().installTap(0, 4096, again, recorder.block(1));
  const auto error = engine.start();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->description.find(GetParam().restartText), std::string::npos)
      << error->description;
  engine.inputNode().removeTap(0);
  engine.stop();
}

INSTANTIATE_TEST_SUITE_P(Cases, MicrophoneLoss,
                         testing::Values(LossCase{"ServerKilled",
                                                  [](PrivatePulseServer& s) { s.kill(); }, "ended",
                                                  "Connection refused"},
                                         LossCase{"SourceRemovedLeavingOnlyAMonitor",
                                                  [](PrivatePulseServer& s) {
                                                    s.pactl({"unload-module", s.moduleOf("mic")});
                                                  },
                                                  "monitor", "monitor"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Microphone, CapturesAgainAfterTheServerRestarts) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  test::StderrCapture captured;
  PulseAudioEngine engine;
  for (int round = 0; round < 2; ++round) {
    TapRecorder recorder;
    const AudioFormat format = engine.inputNode().outputFormat(0);
    engine.inputNode().installTap(0, 4096, format, recorder.block(1));
    const auto error = engine.start();
    ASSERT_FALSE(error.has_value()) << "round " << round << ": " << error->description;
    EXPECT_TRUE(recorder.waitFor(3, 5s)) << "round " << round;
    if (round == 0) {
      server.restart();
      server.feed("mic", ramp);
    }
    engine.inputNode().removeTap(0);
    engine.stop();
  }
  const auto lines = captured.warnings();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mic_lost: "), std::string::npos) << lines[0];
}

TEST(Microphone, FollowsTheDefaultSource) {
  PrivatePulseServer server({{{"mic", 48000, 1}, {"headset", 48000, 1}}, {"speakers"}});
  server.feed("mic", [](uint64_t, unsigned) { return 0.25f; });
  server.feed("headset", [](uint64_t, unsigned) { return -0.5f; });
  PulseAudioEngine engine;
  TapRecorder recorder;
  const AudioFormat format = engine.inputNode().outputFormat(0);
  engine.inputNode().installTap(0, 4096, format, recorder.block(1));
  ASSERT_EQ(engine.start(), std::nullopt);
  ASSERT_TRUE(recorder.waitFor(3, 5s));
  ASSERT_TRUE(server.pactl({"set-default-source", "headset"}));

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool switched = false;
  while (!switched && std::chrono::steady_clock::now() < deadline) {
    recorder.waitFor(recorder.count() + 1, 1s);
    const auto buffers = recorder.buffers();
    switched = buffers.back().planes[0].back() == -0.5f;
  }
  engine.inputNode().removeTap(0);
  engine.stop();
  EXPECT_TRUE(switched);
}

// Counts what a stream delivers.
class CountingOutput : public StreamOutput {
 public:
  void didOutputSampleBuffer(const MediaSample&, StreamOutputType) override { ++count; }
  std::atomic<int> count{0};
};

// The tap stalls 1.5 s (75 fragments) while one second of fragments may wait for it.
TEST(Microphone, AStalledTapDropsWhatItCannotQueueAndHoldsUpNothingElse) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  test::StderrCapture captured;
  SerialQueue queue("test.sc.audio");
  auto output = std::make_shared<CountingOutput>();
  PulseScreenCapture capture;
  auto stream = capture.makeStream(ContentFilter{Display{0, "speakers", {}}, {}, {}},
                                   StreamConfiguration{true, 48000, 2, 2, 2, {1, 1}});
  stream->addStreamOutput(output, StreamOutputType::audio, queue);
  std::optional<PlatformError> systemError;
  stream->startCapture([&](auto error) { systemError = error; });
  ASSERT_EQ(systemError, std::nullopt);

  std::atomic<int> taps{0};
  std::atomic<bool> stalled{true};
  PulseAudioEngine engine;
  const AudioFormat format = engine.inputNode().outputFormat(0);
  engine.inputNode().installTap(0, 4096, format, [&](const AudioPcmBuffer&) {
    ++taps;
    while (stalled) std::this_thread::sleep_for(5ms);
  });
  ASSERT_EQ(engine.start(), std::nullopt);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (taps == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(taps, 1);

  const int systemBefore = output->count;
  std::this_thread::sleep_for(1500ms);
  EXPECT_GT(output->count - systemBefore, 50) << "system audio waited for the stalled tap";
  EXPECT_EQ(taps, 1);
  stalled = false;
  std::this_thread::sleep_for(300ms);
  EXPECT_GT(taps, 40) << "the queued fragments reach the tap once it returns";
  EXPECT_LT(taps, 76) << "more was queued than one second";

  engine.inputNode().removeTap(0);
  engine.stop();
  stream->stopCapture([](auto) {});
  EXPECT_EQ(captured.warnings(), std::vector<std::string>{});
}

}  // namespace
}  // namespace mivex
