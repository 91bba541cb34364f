#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>

#include "backends/pulse/pulse_microphone_source.h"
#include "support/private_pulse_server.h"
#include "support/scoped_environment.h"
#include "support/source_recorder.h"
#include "support/stderr_capture.h"

namespace mivex {
namespace {

using namespace std::chrono_literals;
using test::PrivatePulseServer;
using test::SourceRecorder;
using Kind = SourceEvent::Kind;

// A ramp that steps by 1/10000 per frame and wraps; channel c is scaled by c + 1. A
// server that resamples keeps the steps of a ramp, except near its wrap.
constexpr float kRampStep = 1e-4f;
float ramp(uint64_t frame, unsigned channel) {
  // Frame 2500 gives 0.25 on channel 0 and 0.5 on channel 1; frame 10000 is 0 again.
  return static_cast<float>(frame % 10000) * kRampStep * static_cast<float>(channel + 1);
}

std::unique_ptr<PulseMicrophoneSource> microphone(SourceCallbacks callbacks,
                                                  std::string device = "") {
  return std::make_unique<PulseMicrophoneSource>(std::make_shared<SharedConnection>(),
                                                 std::move(device), std::move(callbacks));
}

// One source format and the fragment it must lead to: a fiftieth of the rate, so 882 frames at
// 44100 Hz.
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
  test::StderrCapture captured;
  SourceRecorder recorder;
  auto source = microphone(recorder.callbacks());

  ASSERT_EQ(source->start(), std::nullopt);
  const auto formats = recorder.events(Kind::formatChanged);
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0].format.sample, SampleFormat::float32);
  EXPECT_EQ(formats[0].format.rate, c.rate);
  EXPECT_EQ(formats[0].format.channels, c.channels);
  const auto started = recorder.events(Kind::started);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].device.name, "mic");
  EXPECT_FALSE(started[0].device.description.empty());

  ASSERT_TRUE(recorder.waitFor(15, 5s)) << server.log();
  source->stop();
  const size_t afterStop = recorder.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.count(), afterStop) << "a block arrived after stop()";
  EXPECT_EQ(captured.warnings(), std::vector<std::string>{}) << "a backend writes no line";

  std::vector<float> first;
  for (const auto& block : recorder.blocks()) {
    ASSERT_EQ(block.frames, c.fragmentFrames);
    EXPECT_EQ(block.lostFrames, 0u);
    for (unsigned ch = 1; ch < c.channels; ++ch)
      for (uint32_t k = 0; k < block.frames; ++k)
        ASSERT_NEAR(block.planes[ch][k], block.planes[0][k] * (ch + 1), 1e-4);
    first.insert(first.end(), block.planes[0].begin(), block.planes[0].end());
  }
  for (size_t i = 1; i < first.size(); ++i) {
    const bool nearWrap =
        std::min(first[i], first[i - 1]) < 0.1f || std::max(first[i], first[i - 1]) > 0.9f;
    if (nearWrap) continue;
    ASSERT_NEAR(first[i] - first[i - 1], kRampStep, 2e-5) << "gap at sample " << i;
  }
}

// The last case declares its channels in reverse order; the samples must still come in the
// source's own order, so that channel 1 stays twice channel 0.
INSTANTIATE_TEST_SUITE_P(Rates, MicrophoneFormats,
                         testing::Values(FormatCase{48000, 1, 960, ""},
                                         FormatCase{44100, 2, 882, ""},
                                         FormatCase{48000, 2, 960, "front-right,front-left"}));

TEST(Microphone, StartsAgainOnANewConnectionAfterStop) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  SourceRecorder recorder;
  auto source = microphone(recorder.callbacks());
  for (size_t round = 0; round < 2; ++round) {
    ASSERT_EQ(source->start(), std::nullopt) << "round " << round;
    EXPECT_TRUE(recorder.waitFor(3 * (round + 1), 5s)) << "round " << round;
    source->stop();
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(recorder.events(Kind::formatChanged).size(), 2u) << "each start reads the source";
}

struct RefusalCase {
  const char* name;
  std::function<void(PrivatePulseServer&)> arrange;
  std::vector<std::string> expectedTexts;
  const char* chosenSource = nullptr;  // PULSE_SOURCE, when set
  bool formatKnown = false;
};

class MicrophoneRefusals : public testing::TestWithParam<RefusalCase> {};

TEST_P(MicrophoneRefusals, StartFailsWithADescription) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  GetParam().arrange(server);
  std::optional<test::ScopedEnvironment> chosen;
  if (GetParam().chosenSource) chosen.emplace("PULSE_SOURCE", GetParam().chosenSource);
  SourceRecorder recorder;
  auto source = microphone(recorder.callbacks());
  const auto error = source->start();
  ASSERT_TRUE(error.has_value());
  for (const auto& text : GetParam().expectedTexts)
    EXPECT_NE(error->description.find(text), std::string::npos) << error->description;
  EXPECT_EQ(recorder.events(Kind::formatChanged).size(), GetParam().formatKnown ? 1u : 0u);
  EXPECT_TRUE(recorder.events(Kind::started).empty());
  source->stop();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MicrophoneRefusals,
    testing::Values(RefusalCase{"NoServer",
                                [](PrivatePulseServer&) { PrivatePulseServer::pointAtNoServer(); },
                                {"Connection refused (no audio server at "
                                 "unix:/nonexistent/mivex-no-server: PulseAudio or PipeWire "
                                 "must be running)"}},
                    RefusalCase{"MonitorAsDefaultSource",
                                [](PrivatePulseServer& s) {
                                  s.pactl({"set-default-source", "speakers.monitor"});
                                },
                                {"monitor"},
                                nullptr,
                                true},
                    RefusalCase{"NoSource",
                                [](PrivatePulseServer& s) {
                                  s.pactl({"unload-module", s.moduleOf("mic")});
                                  s.pactl({"unload-module", s.moduleOf("speakers")});
                                },
                                {"source"}},
                    RefusalCase{"ChosenSourceMissing",
                                [](PrivatePulseServer&) {},
                                {"usb-headset", "PULSE_SOURCE"},
                                "usb-headset"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Microphone, HungServerTimesOut) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.pause();
  SourceRecorder recorder;
  auto source = microphone(recorder.callbacks());
  const auto begin = std::chrono::steady_clock::now();
  const auto error = source->start();
  const auto waited = std::chrono::steady_clock::now() - begin;
  server.resume();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->description.find("timed out"), std::string::npos) << error->description;
  EXPECT_LT(waited, kServerTimeout + 1s);
  source->stop();
}

// One way to lose a running microphone: end brings it about, expectedText must occur in the
// warning and restartText in the error of the next start.
struct LossCase {
  const char* name;
  std::function<void(PrivatePulseServer&)> end;
  const char* expectedText;
  const char* restartText;
};

class MicrophoneLoss : public testing::TestWithParam<LossCase> {};

TEST_P(MicrophoneLoss, ReportsLostOnceStopsCleanlyAndTheNextStartConnectsAnew) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  SourceRecorder recorder;
  auto source = microphone(recorder.callbacks());
  ASSERT_EQ(source->start(), std::nullopt);
  ASSERT_TRUE(recorder.waitFor(2, 5s));

  GetParam().end(server);
  ASSERT_TRUE(recorder.waitForEvent(Kind::lost, 5s));
  std::this_thread::sleep_for(200ms);
  const auto begin = std::chrono::steady_clock::now();
  source->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  const auto lost = recorder.events(Kind::lost);
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_NE(lost[0].reason.find(GetParam().expectedText), std::string::npos) << lost[0].reason;

  // Neither a dead server nor a monitor as the only source makes a microphone.
  const auto error = source->start();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->description.find(GetParam().restartText), std::string::npos)
      << error->description;
  source->stop();
}

// A killed server refuses the next connection. With the mic's module unloaded the server lives on,
// but the speakers' monitor is the only source left, so both the warning and the next error name a
// monitor.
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
  SourceRecorder recorder;
  auto source = microphone(recorder.callbacks());
  for (size_t round = 0; round < 2; ++round) {
    const auto error = source->start();
    ASSERT_FALSE(error.has_value()) << "round " << round << ": " << error->description;
    EXPECT_TRUE(recorder.waitFor(recorder.count() + 3, 5s)) << "round " << round;
    if (round == 0) {
      server.restart();
      server.feed("mic", ramp);
      recorder.waitForEvent(Kind::lost, 5s);
    }
    source->stop();
  }
  EXPECT_EQ(recorder.events(Kind::lost).size(), 1u);
}

TEST(Microphone, FollowsTheDefaultSource) {
  PrivatePulseServer server({{{"mic", 48000, 1}, {"headset", 48000, 1}}, {"speakers"}});
  server.feed("mic", [](uint64_t, unsigned) { return 0.25f; });
  server.feed("headset", [](uint64_t, unsigned) { return -0.5f; });
  SourceRecorder recorder;
  auto source = microphone(recorder.callbacks());
  ASSERT_EQ(source->start(), std::nullopt);
  ASSERT_TRUE(recorder.waitFor(3, 5s));
  ASSERT_TRUE(server.pactl({"set-default-source", "headset"}));

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool switched = false;
  while (!switched && std::chrono::steady_clock::now() < deadline) {
    recorder.waitFor(recorder.count() + 1, 1s);
    switched = recorder.blocks().back().planes[0].back() == -0.5f;
  }
  EXPECT_TRUE(recorder.waitForEvent(Kind::deviceChanged, 2s));
  source->stop();
  EXPECT_TRUE(switched);
  const auto changes = recorder.events(Kind::deviceChanged);
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back().device.name, "headset");
}

// Every sample is the headset's -0.5 or the silence of a starved pipe, and some are the
// headset's.
template <typename Blocks>
::testing::AssertionResult onlyHeadset(const Blocks& blocks) {
  size_t headset = 0;
  for (const auto& block : blocks) {
    for (float sample : block.planes[0]) {
      if (sample == -0.5f) {
        ++headset;
      } else if (sample != 0.0f) {
        return ::testing::AssertionFailure() << "a sample of another source: " << sample;
      }
    }
  }
  if (headset == 0) return ::testing::AssertionFailure() << "no sample of the headset";
  return ::testing::AssertionSuccess();
}

// The headset is chosen (by PULSE_SOURCE, or by name in the description) while the
// server's default is another source: the headset is recorded, and stays recorded when
// the default changes.
TEST(Microphone, RecordsTheChosenSourceAndStaysOnIt) {
  PrivatePulseServer server({{{"mic", 48000, 1}, {"headset", 48000, 1}}, {"speakers"}});
  server.feed("mic", [](uint64_t, unsigned) { return 0.25f; });
  server.feed("headset", [](uint64_t, unsigned) { return -0.5f; });
  for (bool byEnvironment : {true, false}) {
    SCOPED_TRACE(byEnvironment ? "PULSE_SOURCE" : "description");
    std::optional<test::ScopedEnvironment> chosen;
    if (byEnvironment) chosen.emplace("PULSE_SOURCE", "headset");
    SourceRecorder recorder;
    auto source = microphone(recorder.callbacks(), byEnvironment ? "" : "headset");
    ASSERT_EQ(source->start(), std::nullopt);
    ASSERT_EQ(recorder.events(Kind::started).size(), 1u);
    EXPECT_EQ(recorder.events(Kind::started)[0].device.name, "headset");
    ASSERT_TRUE(recorder.waitFor(3, 5s));
    // A pipe source whose feeder fell behind on a busy machine plays silence: what
    // matters is that no sample of the other source is recorded.
    EXPECT_TRUE(onlyHeadset(recorder.blocks()));

    ASSERT_TRUE(server.pactl({"set-default-source", "headset"}));
    ASSERT_TRUE(server.pactl({"set-default-source", "mic"}));
    std::this_thread::sleep_for(500ms);
    const size_t before = recorder.count();
    ASSERT_TRUE(recorder.waitFor(before + 5, 2s));
    EXPECT_TRUE(onlyHeadset(recorder.blocks()));
    source->stop();
    EXPECT_TRUE(recorder.events(Kind::lost).empty());
  }
}

// The server posts ten seconds at once (the pipe source reads its FIFO as fast as it
// can): every frame reaches the data callback, in order, none counted lost.
TEST(Microphone, ABurstOfTenSecondsComesOutWhole) {
  if (test::onPipeWire()) GTEST_SKIP() << "PipeWire's pipe source paces its FIFO by its clock";
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  SourceRecorder recorder;
  auto source = microphone(recorder.callbacks());
  ASSERT_EQ(source->start(), std::nullopt);
  constexpr uint64_t kFrames = 10 * 48000;
  server.burst("mic", kFrames, ramp);
  EXPECT_TRUE(recorder.waitFor(kFrames / 960, 10s)) << recorder.count() << " fragments";
  source->stop();

  uint64_t frame = 0;
  for (const auto& block : recorder.blocks()) {
    ASSERT_EQ(block.lostFrames, 0u) << "at frame " << frame;
    for (float sample : block.planes[0]) {
      if (frame == kFrames) break;
      ASSERT_EQ(sample, ramp(frame, 0)) << "frame " << frame;
      ++frame;
    }
  }
  EXPECT_EQ(frame, kFrames);
}

// STOP's end: what the server still had on its way comes, the fragment begun as a
// shorter one, then nothing, and not a frame is lost or doubled on the way.
TEST(Microphone, TheEndAtStopTakesWhatIsOnItsWayAndNothingAfter) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  SourceRecorder recorder;
  auto source = microphone(recorder.callbacks());
  ASSERT_EQ(source->start(), std::nullopt);
  ASSERT_TRUE(recorder.waitFor(5, 5s));
  const size_t before = recorder.count();
  source->markEnd();
  source->awaitEnd();
  const size_t atEnd = recorder.count();
  std::this_thread::sleep_for(200ms);  // ten fragments' time
  const size_t later = recorder.count();
  source->stop();

  EXPECT_GE(atEnd, before);
  EXPECT_EQ(later, atEnd) << "a fragment was handed on after the end";
  const auto blocks = recorder.blocks();
  std::vector<float> samples;
  for (const auto& block : blocks) {
    EXPECT_LE(block.frames, 960u);
    samples.insert(samples.end(), block.planes[0].begin(), block.planes[0].end());
  }
  for (size_t i = 1; i < samples.size(); ++i) {
    const float step = samples[i] - samples[i - 1];
    if (samples[i] < samples[i - 1]) continue;  // the ramp's wrap
    ASSERT_NEAR(step, kRampStep, 1e-6f) << "at frame " << i << " of " << samples.size();
  }
}

// Idle, the server may deliver an idle fragment at a time: the consumer still gets whole
// fragments, none lost or doubled into idle and out of it, and after leaving idle what
// the server has not delivered yet is told, no more than it can hold.
TEST(Microphone, IdleKeepsTheFragmentsWholeAndTellsWhatIsStillUndelivered) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  SourceRecorder recorder;
  auto source = microphone(recorder.callbacks());
  ASSERT_EQ(source->start(), std::nullopt);
  ASSERT_TRUE(recorder.waitFor(3, 5s));
  source->setIdle(true);
  ASSERT_TRUE(recorder.waitFor(recorder.count() + 20, 10s));
  source->setIdle(false);
  const std::chrono::microseconds held = source->undelivered();
  ASSERT_TRUE(recorder.waitFor(recorder.count() + 10, 10s));
  source->stop();

  EXPECT_LT(held, 500ms) << "more than an idle fragment and the server's latency";
  std::vector<float> samples;
  for (const auto& block : recorder.blocks()) {
    ASSERT_EQ(block.frames, 960u);
    ASSERT_EQ(block.lostFrames, 0u);
    samples.insert(samples.end(), block.planes[0].begin(), block.planes[0].end());
  }
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i] < samples[i - 1]) continue;  // the ramp's wrap
    ASSERT_NEAR(samples[i] - samples[i - 1], kRampStep, 1e-6f) << "at frame " << i;
  }
}

// The data callback runs on the loop thread: while it stalls the stream is not read and
// the server keeps what arrives, so the fragments come late but whole.
TEST(Microphone, AStalledCallbackHoldsTheStreamBackAndLosesNothing) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  SourceRecorder recorder;
  std::atomic<int> calls{0};
  auto source = microphone(recorder.callbacks([&](const CapturedFrames&) {
    if (++calls == 3) std::this_thread::sleep_for(1500ms);
  }));
  ASSERT_EQ(source->start(), std::nullopt);
  ASSERT_TRUE(recorder.waitFor(100, 6s));
  source->stop();

  // PipeWire's pulse server may drop part of what a stalled client leaves unread,
  // without reporting a hole; there the stream only has to go on.
  if (test::onPipeWire()) return;
  std::vector<float> samples;
  for (const auto& block : recorder.blocks()) {
    ASSERT_EQ(block.lostFrames, 0u);
    samples.insert(samples.end(), block.planes[0].begin(), block.planes[0].end());
  }
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i] < samples[i - 1]) continue;  // the ramp's wrap
    ASSERT_NEAR(samples[i] - samples[i - 1], kRampStep, 2e-5) << "gap at sample " << i;
  }
}

// Each sample is its frame's number over 2^24, exact in a float for over five minutes at
// 48 kHz, so a gap in what the server delivers shows as a jump.
constexpr double kFrameScale = 16777216.0;
float frameNumber(uint64_t frame, unsigned) {
  return static_cast<float>(static_cast<double>(frame) / kFrameScale);
}

// A callback stalled for longer than the server keeps: the server drops the oldest of
// what the stream did not read, and those frames are reported lost, close to the jump
// they leave in the frame numbers.
TEST(Microphone, WhatTheServerDropsDuringALongStallIsCountedLost) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", frameNumber);
  SourceRecorder recorder;
  std::atomic<int> calls{0};
  auto source = microphone(recorder.callbacks([&](const CapturedFrames&) {
    if (++calls == 10) std::this_thread::sleep_for(13s);
  }));
  ASSERT_EQ(source->start(), std::nullopt);
  // The stall and what comes after it; then the backlog and the second in which the
  // loss is settled.
  ASSERT_TRUE(recorder.waitFor(11, 25s)) << recorder.count() << " fragments";
  std::this_thread::sleep_for(3s);
  source->stop();

  uint64_t reported = 0;
  uint64_t jumped = 0;
  double previous = -1;
  for (const auto& block : recorder.blocks()) {
    reported += block.lostFrames;
    for (float sample : block.planes[0]) {
      if (sample == 0.0f) continue;  // a starved pipe's silence
      const double frame = sample * kFrameScale;
      if (previous >= 0 && frame > previous + 1)
        jumped += static_cast<uint64_t>(frame - previous - 1);
      previous = frame;
    }
  }
  EXPECT_GT(jumped, 48000u / 2) << "the server kept all of the stall";
  EXPECT_NEAR(static_cast<double>(reported), static_cast<double>(jumped),
              0.05 * static_cast<double>(jumped) + 4800)
      << "reported " << reported << " frames lost, the stream jumped " << jumped;
}

// The default changes under START again and again: each start follows it and names the
// source it took, never failing.
TEST(Microphone, StartFollowsADefaultChangedDuringItsSetUp) {
  PrivatePulseServer server({{{"mic", 48000, 1}, {"headset", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  server.feed("headset", ramp);
  std::atomic<bool> flipping{true};
  std::thread flipper([&] {
    std::minstd_rand random(19);
    std::uniform_int_distribution<int> pause(5, 50);
    for (bool headset = true; flipping; headset = !headset) {
      server.pactl({"set-default-source", headset ? "headset" : "mic"});
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(random)));
    }
  });
  std::vector<std::string> failures;
  for (int round = 0; round < 40; ++round) {
    SourceRecorder recorder;
    auto source = microphone(recorder.callbacks());
    if (auto error = source->start()) failures.push_back(error->description);
    const auto started = recorder.events(Kind::started);
    if (!started.empty() && started[0].device.name != "mic" && started[0].device.name != "headset")
      failures.push_back("started on " + started[0].device.name);
    source->stop();
  }
  flipping = false;
  flipper.join();
  // PipeWire's pulse server has been seen to die under the flips: once nothing answers at
  // its socket there is nothing left to test (a dropped connection alone still fails).
  const auto refused = std::find_if(failures.begin(), failures.end(), [](const std::string& f) {
    return f.rfind("Connection refused", 0) == 0;
  });
  if (refused != failures.end())
    GTEST_SKIP() << "the server went away under the flips: " << *refused;
  EXPECT_EQ(failures, std::vector<std::string>{});
}

// A stop that meets a stalled callback waits for it (and for the fragments queued
// behind it in the same read), and nothing is delivered afterwards.
TEST(Microphone, StopDuringAStalledCallbackWaitsForItAndEndsDelivery) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  std::atomic<int> calls{0};
  std::atomic<bool> stalled{true};
  std::atomic<bool> stopReturned{false};
  std::atomic<int> afterStop{0};
  SourceRecorder recorder;
  auto source = microphone(recorder.callbacks([&](const CapturedFrames&) {
    if (stopReturned) ++afterStop;
    ++calls;
    while (stalled) std::this_thread::sleep_for(5ms);
  }));
  ASSERT_EQ(source->start(), std::nullopt);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (calls == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(calls, 1);

  std::thread release([&] {
    std::this_thread::sleep_for(500ms);
    stalled = false;
  });
  const auto begin = std::chrono::steady_clock::now();
  source->stop();
  stopReturned = true;
  const auto waited = std::chrono::steady_clock::now() - begin;
  release.join();
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(waited, 400ms) << "stop returned while the callback still ran";
  EXPECT_LT(waited, 1500ms);
  EXPECT_EQ(afterStop, 0);
}

}  // namespace
}  // namespace mivex
