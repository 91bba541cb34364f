/*
 * Runs PulseAudioEngine's microphone against a private audio server whose sources are fed known
 * signals. A typical test starts the server and a feed, calls prepare(), installs a recording tap
 * with the format found, calls start(), waits for fragments, then removes the tap and stops before
 * looking at what was recorded. Ramps reveal missing or reordered frames; constant levels tell
 * which source is being recorded. The other tests pause, kill, restart or rearrange the server to
 * check error texts, time limits, warnings and reconnection.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

#include "backends/pulse/pulse_audio_engine.h"
#include "support/private_pulse_server.h"
#include "support/scoped_environment.h"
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
  // Frame 2500 gives 0.25 on channel 0 and 0.5 on channel 1; frame 10000 is 0 again.
  return static_cast<float>(frame % 10000) * kRampStep * static_cast<float>(channel + 1);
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
  PulseAudioEngine engine;
  TapRecorder recorder;

  // A sample rate of 0 is how the engine shows that no source is known yet.
  EXPECT_EQ(engine.inputNode().outputFormat(0).sampleRate, 0) << "read before prepare()";
  ASSERT_EQ(engine.prepare(), std::nullopt);
  EXPECT_EQ(engine.inputDevice().name, "mic");
  EXPECT_FALSE(engine.inputDevice().description.empty());
  const AudioFormat format = engine.inputNode().outputFormat(0);
  EXPECT_EQ(format.sampleRate, c.rate);
  EXPECT_EQ(format.channelCount, c.channels);
  EXPECT_EQ(format.commonFormat, kCommonFormatFloat32);
  EXPECT_FALSE(format.isInterleaved);

  // Whatever the 4096 passed here, the loop below expects buffers of exactly one fragment, for
  // example 960 frames at 48 kHz.
  engine.inputNode().installTap(0, 4096, format, recorder.block(c.channels));
  ASSERT_EQ(engine.start(), std::nullopt);
  ASSERT_TRUE(recorder.waitFor(15, 5s)) << server.log();
  engine.inputNode().removeTap(0);
  // Counted after removeTap returned, so any buffer that arrives later, even during stop(), makes
  // the two counts differ.
  const size_t afterRemoval = recorder.count();
  engine.stop();
  // Long enough for five more 20 ms fragments, had delivery gone on.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(recorder.count(), afterRemoval) << "a buffer arrived after removeTap";

  std::vector<float> first;
  for (const auto& buffer : recorder.buffers()) {
    ASSERT_EQ(buffer.frames, c.fragmentFrames);
    EXPECT_EQ(buffer.lostFrames, 0u);
    // Channel ch must be ch + 1 times channel 0 in the same frame, which fails if channels are
    // swapped or shifted against each other.
    for (unsigned ch = 1; ch < c.channels; ++ch)
      for (uint32_t k = 0; k < buffer.frames; ++k)
        ASSERT_NEAR(buffer.planes[ch][k], buffer.planes[0][k] * (ch + 1), 1e-4);
    // Channel 0 of all the buffers is joined into one run, so that the check below also covers the
    // seams between fragments.
    first.insert(first.end(), buffer.planes[0].begin(), buffer.planes[0].end());
  }
  for (size_t i = 1; i < first.size(); ++i) {
    // A resampler smears the jump from 0.9999 to 0 over its neighbours, so pairs with a value
    // below 0.1 or above 0.9 are left out.
    const bool nearWrap =
        std::min(first[i], first[i - 1]) < 0.1f || std::max(first[i], first[i - 1]) > 0.9f;
    if (nearWrap) continue;
    // The tolerance is a fifth of a step: one missing frame would double the difference to 2e-4
    // and fail.
    ASSERT_NEAR(first[i] - first[i - 1], kRampStep, 2e-5) << "gap at sample " << i;
  }
}

// The last case declares its channels in reverse order; the samples must still come in the
// source's own order, so that channel 1 stays twice channel 0.
INSTANTIATE_TEST_SUITE_P(Rates, MicrophoneFormats,
                         testing::Values(FormatCase{48000, 1, 960, ""},
                                         FormatCase{44100, 2, 882, ""},
                                         FormatCase{48000, 2, 960, "front-right,front-left"}));

// One engine goes twice through prepare, tap, start and stop; the recorder is new in each round,
// so fragments of the first cannot satisfy the second.
TEST(Microphone, StartsAgainOnANewConnectionAfterStop) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  PulseAudioEngine engine;
  for (int round = 0; round < 2; ++round) {
    TapRecorder recorder;
    ASSERT_EQ(engine.prepare(), std::nullopt) << "round " << round;
    const AudioFormat format = engine.inputNode().outputFormat(0);
    engine.inputNode().installTap(0, 4096, format, recorder.block(1));
    ASSERT_EQ(engine.start(), std::nullopt) << "round " << round;
    EXPECT_TRUE(recorder.waitFor(3, 5s)) << "round " << round;
    engine.inputNode().removeTap(0);
    engine.stop();
    // Back to the state before prepare(), so the next round has to find the source again.
    EXPECT_EQ(engine.inputNode().outputFormat(0).sampleRate, 0) << "stop releases the source";
  }
}

// A tap installed with the format it expects; start() prepares by itself.
TEST(Microphone, StartsWithoutAnExplicitPrepare) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  PulseAudioEngine engine;
  TapRecorder recorder;
  // With no prepare() there is no format to ask for, so the test states the one its source has: 48
  // kHz, mono, planar float.
  engine.inputNode().installTap(0, 4096, AudioFormat{48000, 1, kCommonFormatFloat32, false},
                                recorder.block(1));
  ASSERT_EQ(engine.start(), std::nullopt);
  EXPECT_TRUE(recorder.waitFor(3, 5s));
  // The device is known although only start() was called, so start() did the look-up.
  EXPECT_EQ(engine.inputDevice().name, "mic");
  engine.inputNode().removeTap(0);
  engine.stop();
}

// One reason for a microphone not to start: arrange brings the server or environment into that
// state, and each of expectedTexts must occur in the error.
struct RefusalCase {
  const char* name;
  std::function<void(PrivatePulseServer&)> arrange;
  std::vector<std::string> expectedTexts;
  const char* chosenSource = nullptr;  // PULSE_SOURCE, when set
};

class MicrophoneRefusals : public testing::TestWithParam<RefusalCase> {};

// start() reports what prepare() found without asking the server again.
TEST_P(MicrophoneRefusals, StartFailsWithADescription) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  GetParam().arrange(server);
  // Kept in an optional outside the if, so the variable stays set until the test ends and not just
  // for that statement.
  std::optional<test::ScopedEnvironment> chosen;
  if (GetParam().chosenSource) chosen.emplace("PULSE_SOURCE", GetParam().chosenSource);
  PulseAudioEngine engine;
  TapRecorder recorder;
  const auto prepared = engine.prepare();
  const AudioFormat format = engine.inputNode().outputFormat(0);
  engine.inputNode().installTap(0, 4096, format, recorder.block(format.channelCount));
  // A paused server answers nothing, so a start() that asked again would have to wait and miss the
  // 500 ms limit below.
  server.pause();
  const auto begin = std::chrono::steady_clock::now();
  const auto error = engine.start();
  const auto waited = std::chrono::steady_clock::now() - begin;
  // Resumed before the first assertion, because a failing ASSERT leaves the test at once and would
  // leave the server paused.
  server.resume();
  ASSERT_TRUE(error.has_value());
  for (const auto& text : GetParam().expectedTexts)
    EXPECT_NE(error->description.find(text), std::string::npos) << error->description;
  // The comparison applies where prepare() already failed; start() must then repeat the same text
  // without delay.
  if (prepared) {
    EXPECT_EQ(prepared->description, error->description);
    EXPECT_LT(waited, 500ms) << "start() waited on the server again";
  }
  engine.inputNode().removeTap(0);
  engine.stop();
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
                                  // The default source exists but is the monitor of a sink, which
                                  // must be refused as a microphone.
                                  s.pactl({"set-default-source", "speakers.monitor"});
                                },
                                {"monitor"}},
                    RefusalCase{"NoSource",
                                [](PrivatePulseServer& s) {
                                  // Both modules have to go: with the speakers still loaded, their
                                  // monitor would remain as a source and this would be another
                                  // case.
                                  s.pactl({"unload-module", s.moduleOf("mic")});
                                  s.pactl({"unload-module", s.moduleOf("speakers")});
                                },
                                {"source"}},
                    RefusalCase{"ChosenSourceMissing",
                                [](PrivatePulseServer&) {},
                                {"usb-headset", "PULSE_SOURCE"},
                                "usb-headset"}),
    [](const auto& info) { return std::string(info.param.name); });

// The server is paused before the engine first connects, so neither prepare() nor start() can get
// an answer.
TEST(Microphone, HungServerTimesOut) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.pause();
  PulseAudioEngine engine;
  // The clock covers prepare() and start() together: both have to fit into one kServerTimeout plus
  // a second, not one timeout each.
  const auto begin = std::chrono::steady_clock::now();
  engine.prepare();
  const AudioFormat format = engine.inputNode().outputFormat(0);
  TapRecorder recorder;
  engine.inputNode().installTap(0, 4096, format, recorder.block(1));
  const auto error = engine.start();
  const auto waited = std::chrono::steady_clock::now() - begin;
  // As above, the server runs again before an assertion can end the test.
  server.resume();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->description.find("timed out"), std::string::npos) << error->description;
  EXPECT_LT(waited, kServerTimeout + 1s);
  engine.inputNode().removeTap(0);
  engine.stop();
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

TEST_P(MicrophoneLoss, WarnsOnceStopsCleanlyAndTheNextStartConnectsAnew) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  // Set up before the engine exists, so that no warning of the engine can be missed.
  test::StderrCapture captured;
  PulseAudioEngine engine;
  TapRecorder recorder;
  ASSERT_EQ(engine.prepare(), std::nullopt);
  const AudioFormat format = engine.inputNode().outputFormat(0);
  engine.inputNode().installTap(0, 4096, format, recorder.block(1));
  ASSERT_EQ(engine.start(), std::nullopt);
  ASSERT_TRUE(recorder.waitFor(2, 5s));

  GetParam().end(server);
  // The time taken has to stay under a second, so stopping must not wait out a server that is
  // gone.
  EXPECT_LT(captured.timeStopAfterWarning([&] {
    engine.inputNode().removeTap(0);
    engine.stop();
  }),
            1s);
  const auto lines = captured.warnings();
  // Exactly one line: neither the loss nor the stop after it may add a second warning.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"mic_lost: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(GetParam().expectedText), std::string::npos) << lines[0];

  // Neither a dead server nor a monitor as the only source makes a microphone.
  engine.prepare();
  const AudioFormat again = engine.inputNode().outputFormat(0);
  // The tap is installed whatever prepare() found; the failure is expected from start().
  engine.inputNode().installTap(0, 4096, again, recorder.block(1));
  const auto error = engine.start();
  ASSERT_TRUE(error.has_value());
  EXPECT_NE(error->description.find(GetParam().restartText), std::string::npos)
      << error->description;
  engine.inputNode().removeTap(0);
  engine.stop();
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

// Unlike the loss cases above, the server comes back with its microphone, so the second round on
// the same engine must record again.
TEST(Microphone, CapturesAgainAfterTheServerRestarts) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  test::StderrCapture captured;
  PulseAudioEngine engine;
  for (int round = 0; round < 2; ++round) {
    TapRecorder recorder;
    engine.prepare();
    const AudioFormat format = engine.inputNode().outputFormat(0);
    engine.inputNode().installTap(0, 4096, format, recorder.block(1));
    const auto error = engine.start();
    // The description is read only when the assertion fails, which is when error holds a value.
    ASSERT_FALSE(error.has_value()) << "round " << round << ": " << error->description;
    EXPECT_TRUE(recorder.waitFor(3, 5s)) << "round " << round;
    if (round == 0) {
      // The server goes away under a running capture; the tap removal and stop() that follow
      // therefore work on a lost connection.
      server.restart();
      // The feed is set up again for the restarted server, or the second round would have no
      // signal.
      server.feed("mic", ramp);
    }
    engine.inputNode().removeTap(0);
    engine.stop();
  }
  const auto lines = captured.warnings();
  // One warning for both rounds: the first lost its server, the second ended by an ordinary stop.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("mic_lost: "), std::string::npos) << lines[0];
}

TEST(Microphone, FollowsTheDefaultSource) {
  PrivatePulseServer server({{{"mic", 48000, 1}, {"headset", 48000, 1}}, {"speakers"}});
  // Both levels are exact in binary floating point and the formats match, so a sample can be
  // compared with == to tell the sources apart.
  server.feed("mic", [](uint64_t, unsigned) { return 0.25f; });
  server.feed("headset", [](uint64_t, unsigned) { return -0.5f; });
  PulseAudioEngine engine;
  TapRecorder recorder;
  ASSERT_EQ(engine.prepare(), std::nullopt);
  const AudioFormat format = engine.inputNode().outputFormat(0);
  engine.inputNode().installTap(0, 4096, format, recorder.block(1));
  ASSERT_EQ(engine.start(), std::nullopt);
  ASSERT_TRUE(recorder.waitFor(3, 5s));
  // Changed while the stream runs: the tap and the engine are left alone, so the move has to reach
  // the same recorder.
  ASSERT_TRUE(server.pactl({"set-default-source", "headset"}));

  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool switched = false;
  while (!switched && std::chrono::steady_clock::now() < deadline) {
    // Waits for one more buffer, at most a second, so the loop neither spins nor hangs if delivery
    // stops during the move.
    recorder.waitFor(recorder.count() + 1, 1s);
    const auto buffers = recorder.buffers();
    // The newest sample is the one to look at, since a buffer may still begin with the old source.
    switched = buffers.back().planes[0].back() == -0.5f;
  }
  engine.inputNode().removeTap(0);
  engine.stop();
  // Checked after the teardown, so a failure does not leave the stream running.
  EXPECT_TRUE(switched);
}

// PULSE_SOURCE names the headset while the server's default is another source: the
// headset is recorded, and stays recorded when the default changes.
TEST(Microphone, RecordsTheChosenSourceAndStaysOnIt) {
  PrivatePulseServer server({{{"mic", 48000, 1}, {"headset", 48000, 1}}, {"speakers"}});
  server.feed("mic", [](uint64_t, unsigned) { return 0.25f; });
  server.feed("headset", [](uint64_t, unsigned) { return -0.5f; });
  // Set before the engine is created, so the choice is there whenever the engine reads it.
  test::ScopedEnvironment chosen("PULSE_SOURCE", "headset");
  test::StderrCapture captured;
  PulseAudioEngine engine;
  TapRecorder recorder;
  ASSERT_EQ(engine.prepare(), std::nullopt);
  EXPECT_EQ(engine.inputDevice().name, "headset");
  engine.inputNode().installTap(0, 4096, engine.inputNode().outputFormat(0), recorder.block(1));
  ASSERT_EQ(engine.start(), std::nullopt);
  ASSERT_TRUE(recorder.waitFor(3, 5s));
  EXPECT_EQ(recorder.buffers().back().planes[0].back(), -0.5f);

  // Two steps make sure of a real change: whichever source was the default, the second call moves
  // it from the headset to the mic, which would pull a stream that follows the default away.
  ASSERT_TRUE(server.pactl({"set-default-source", "headset"}));
  ASSERT_TRUE(server.pactl({"set-default-source", "mic"}));
  // Gives a wrong move time to happen; the five fragments awaited next are then recorded after it.
  std::this_thread::sleep_for(500ms);
  const size_t before = recorder.count();
  ASSERT_TRUE(recorder.waitFor(before + 5, 2s));
  // Looks at the whole recording, so a short visit to the mic in between would fail too.
  for (const auto& buffer : recorder.buffers()) ASSERT_EQ(buffer.planes[0].back(), -0.5f);
  engine.inputNode().removeTap(0);
  engine.stop();
  // Staying on the chosen source is normal operation and must not be reported.
  EXPECT_EQ(captured.warnings(), std::vector<std::string>{});
}

// The server posts ten seconds at once (the pipe source reads its FIFO as fast as it
// can): every frame reaches the tap, in order, none counted lost.
TEST(Microphone, ABurstOfTenSecondsComesOutWhole) {
  if (test::onPipeWire()) GTEST_SKIP() << "PipeWire's pipe source paces its FIFO by its clock";
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  PulseAudioEngine engine;
  TapRecorder recorder;
  ASSERT_EQ(engine.prepare(), std::nullopt);
  engine.inputNode().installTap(0, 4096, engine.inputNode().outputFormat(0), recorder.block(1));
  ASSERT_EQ(engine.start(), std::nullopt);
  // 480000 frames, which make 500 fragments of 960.
  constexpr uint64_t kFrames = 10 * 48000;
  // No feed was started before, so the first recorded frame must be frame 0 of the ramp.
  server.burst("mic", kFrames, ramp);
  EXPECT_TRUE(recorder.waitFor(kFrames / 960, 10s)) << recorder.count() << " fragments";
  engine.inputNode().removeTap(0);
  engine.stop();

  uint64_t frame = 0;
  for (const auto& buffer : recorder.buffers()) {
    ASSERT_EQ(buffer.lostFrames, 0u) << "at frame " << frame;
    for (float sample : buffer.planes[0]) {
      // Samples that follow the burst are not part of the check.
      if (frame == kFrames) break;
      // Compared exactly: source and stream share one rate and sample format, so nothing may alter
      // a value.
      ASSERT_EQ(sample, ramp(frame, 0)) << "frame " << frame;
      ++frame;
    }
  }
  // Catches a recording that ends early, which the loop alone would let pass.
  EXPECT_EQ(frame, kFrames);
}

// The tap runs on the loop thread: while it stalls the stream is not read and the
// server keeps what arrives, so the fragments come late but whole.
TEST(Microphone, AStalledTapHoldsTheStreamBackAndLosesNothing) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  PulseAudioEngine engine;
  TapRecorder recorder;
  // The tap below uses this by reference, so it is declared outside and lives until the tap is
  // removed.
  const AudioTapBlock record = recorder.block(1);
  std::atomic<int> taps{0};
  ASSERT_EQ(engine.prepare(), std::nullopt);
  engine.inputNode().installTap(0, 4096, engine.inputNode().outputFormat(0),
                                [&](const AudioPcmBuffer& buffer) {
                                  // Stalls once, on the third fragment, for the length of 75
                                  // fragments of 20 ms.
                                  if (++taps == 3) std::this_thread::sleep_for(1500ms);
                                  record(buffer);
                                });
  ASSERT_EQ(engine.start(), std::nullopt);
  // 100 fragments are 2 s of sound, more than the stall lasts, so the recording holds what arrived
  // during it and what came after.
  ASSERT_TRUE(recorder.waitFor(100, 6s));
  engine.inputNode().removeTap(0);
  engine.stop();

  // PipeWire's pulse server may drop part of what a stalled client leaves unread,
  // without reporting a hole; there the stream only has to go on.
  if (test::onPipeWire()) return;
  std::vector<float> samples;
  for (const auto& buffer : recorder.buffers()) {
    ASSERT_EQ(buffer.lostFrames, 0u);
    samples.insert(samples.end(), buffer.planes[0].begin(), buffer.planes[0].end());
  }
  for (size_t i = 1; i < samples.size(); ++i) {
    if (samples[i] < samples[i - 1]) continue;  // the ramp's wrap
    // A fragment dropped in the stall would show as a jump of 960 steps, about 0.096, instead of
    // one step of 1e-4.
    ASSERT_NEAR(samples[i] - samples[i - 1], kRampStep, 2e-5) << "gap at sample " << i;
  }
}

// A stop that meets a stalled tap waits for it (and for the fragments queued behind
// it in the same read), and nothing is delivered afterwards.
TEST(Microphone, StopDuringAStalledTapWaitsForItAndEndsDelivery) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", ramp);
  PulseAudioEngine engine;
  std::atomic<int> taps{0};
  // True from the start, so the very first fragment blocks the loop thread in the tap.
  std::atomic<bool> stalled{true};
  std::atomic<bool> stopReturned{false};
  std::atomic<int> afterStop{0};
  ASSERT_EQ(engine.prepare(), std::nullopt);
  engine.inputNode().installTap(0, 4096, engine.inputNode().outputFormat(0),
                                [&](const AudioPcmBuffer&) {
                                  // Counts calls that begin after stop() returned; there must be
                                  // none.
                                  if (stopReturned) ++afterStop;
                                  ++taps;
                                  while (stalled) std::this_thread::sleep_for(5ms);
                                });
  ASSERT_EQ(engine.start(), std::nullopt);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (taps == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // Exactly one: the thread that delivers is held in the first call and cannot make a second.
  ASSERT_EQ(taps, 1);

  // Another thread has to release the tap, because this one is about to block in removeTap() or
  // stop().
  std::thread release([&] {
    std::this_thread::sleep_for(500ms);
    stalled = false;
  });
  const auto begin = std::chrono::steady_clock::now();
  engine.inputNode().removeTap(0);
  engine.stop();
  // Set only once both calls are back, so fragments delivered while they wait are not counted
  // against them.
  stopReturned = true;
  const auto waited = std::chrono::steady_clock::now() - begin;
  release.join();
  // Time for ten more fragments, should delivery still go on.
  std::this_thread::sleep_for(200ms);
  // The release thread starts its 500 ms a little before the clock does, so the wait may measure
  // slightly less; 400 ms allows for that.
  EXPECT_GE(waited, 400ms) << "stop returned while the tap still ran";
  EXPECT_LT(waited, 1500ms);
  EXPECT_EQ(afterStop, 0);
}

}  // namespace
}  // namespace mivex
