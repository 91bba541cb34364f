/*
 * Checks the capture of system audio, and the platform object that opens sources and lists
 * devices, against a sound server made for each test. Sound takes one path: a TonePlayer plays
 * into a sink, the source records that sink's monitor, and a SourceRecorder keeps the blocks and
 * events that the assertions read. Which sink is being recorded is told by loudness, since the
 * tests play the tone into one sink and leave the others silent. The server, or the address where
 * none answers, has to be set up before a RunningMonitor is made, because its constructor already
 * connects and starts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "backends/pulse/pulse_connection.h"
#include "backends/pulse/pulse_monitor_source.h"
#include "backends/pulse/pulse_platform.h"
#include "support/private_pulse_server.h"
#include "support/scoped_environment.h"
#include "support/source_recorder.h"
#include "support/stderr_capture.h"

namespace mivex {
namespace {

using namespace std::chrono_literals;
using test::PrivatePulseServer;
using test::SourceRecorder;
using test::TonePlayer;
using Kind = SourceEvent::Kind;

constexpr double kPi = 3.14159265358979323846;

float tone(uint64_t frame, unsigned) {
  return 0.5f * static_cast<float>(std::sin(2 * kPi * 440.0 * static_cast<double>(frame) / 48000));
}

// Root mean square of the newest block, over its channels.
double lastRms(const SourceRecorder& recorder) {
  // At least one block must have arrived, as back() on an empty list is undefined; callers wait
  // for blocks first.
  const auto blocks = recorder.blocks();
  double sum = 0;
  size_t count = 0;
  for (const auto& plane : blocks.back().planes) {
    for (float f : plane) sum += double{f} * f;
    count += plane.size();
  }
  // A block whose planes hold no samples counts as silence instead of dividing by zero.
  return count ? std::sqrt(sum / static_cast<double>(count)) : 0.0;
}

// A monitor source with its recorder, started on construction.
struct RunningMonitor {
  // The order of the members matters. The recorder is built first because the source takes its
  // callbacks, and destroyed last, so it outlives the source that calls into it. startError comes
  // after source because its initializer calls source->start().
  SourceRecorder recorder;
  std::unique_ptr<PulseMonitorSource> source;
  std::optional<PlatformError> startError;

  // A failed start is kept in startError and not asserted here, so the same helper serves the
  // tests that expect an error.
  explicit RunningMonitor(std::string sink = "")
      : source(std::make_unique<PulseMonitorSource>(std::make_shared<SharedConnection>(),
                                                    std::move(sink), recorder.callbacks())),
        startError(source->start()) {}
  std::string device() const {
    // Names the device of the first start, or nothing if the start failed. A later move to another
    // sink is told by deviceChanged and does not show here.
    const auto started = recorder.events(Kind::started);
    return started.empty() ? "" : started[0].device.name;
  }
};

TEST(SystemAudioSource, RecordsTheDefaultSinkAndNamesIt) {
  PrivatePulseServer server({{}, {"speakers", "headphones"}});
  ASSERT_TRUE(server.pactl({"set-default-sink", "headphones"}));
  // Waiting here keeps the start from racing the change of default: the source must find the
  // headphones at once, not move to them later.
  ASSERT_TRUE(server.waitForDefaultSink("headphones"));
  RunningMonitor running;
  // The streamed text is evaluated only when the assertion fails, which is when startError holds a
  // value, so the dereference is valid.
  ASSERT_EQ(running.startError, std::nullopt) << running.startError->description;
  const auto started = running.recorder.events(Kind::started);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].device.name, "headphones");
  EXPECT_FALSE(started[0].device.description.empty());
}

TEST(SystemAudioSource, StartFailsWithADescription) {
  const struct {
    const char* name;
    std::vector<std::string> sinks;
    const char* chosenSink;  // PULSE_SINK, when set
    const char* namedSink;   // in the description
    PlatformError::Kind kind;
    std::string text;
  } cases[] = {
      {"no sink", {}, nullptr, "", PlatformError::Kind::noDevice, ""},
      {"chosen sink missing",
       {"speakers"},
       "unplugged",
       "",
       PlatformError::Kind::failed,
       "PULSE_SINK: sink unplugged: No such entity"},
      {"named sink missing",
       {"speakers"},
       nullptr,
       "unplugged",
       PlatformError::Kind::failed,
       "sink unplugged: No such entity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PrivatePulseServer server({{{"mic", 48000, 1}}, c.sinks});
    // Declared before the monitor, so the variable is set when the constructor starts the source
    // and is still there until the source is gone.
    std::optional<test::ScopedEnvironment> chosen;
    if (c.chosenSink) chosen.emplace("PULSE_SINK", c.chosenSink);
    RunningMonitor running(c.namedSink);
    ASSERT_TRUE(running.startError.has_value()) << "started on " << running.device();
    EXPECT_EQ(running.startError->kind, c.kind);
    // Position 0 demands a prefix, which tells the two missing sinks apart: in "PULSE_SINK: sink
    // unplugged: No such entity" the text "sink unplugged" is found at 12, so an error naming the
    // wrong origin fails.
    EXPECT_EQ(running.startError->description.find(c.text), 0u) << running.startError->description;
    EXPECT_TRUE(running.recorder.events(Kind::started).empty());
  }
}

TEST(SystemAudioSource, NoServerIsAnError) {
  PrivatePulseServer::pointAtNoServer();
  RunningMonitor running;
  ASSERT_TRUE(running.startError.has_value());
  EXPECT_EQ(running.startError->description,
            "Connection refused (no audio server at unix:/nonexistent/mivex-no-server: "
            "PulseAudio or PipeWire must be running)");
}

TEST(SystemAudioSource, HungServerTimesOut) {
  PrivatePulseServer server({{}, {"speakers"}});
  // The pause comes before the monitor is built, since the constructor is what blocks on the
  // silent server.
  server.pause();
  const auto begin = std::chrono::steady_clock::now();
  RunningMonitor running;
  const auto waited = std::chrono::steady_clock::now() - begin;
  // Resumed ahead of the assertions, because a failing ASSERT returns at once and would leave the
  // server paused.
  server.resume();
  ASSERT_TRUE(running.startError.has_value());
  EXPECT_NE(running.startError->description.find("timed out"), std::string::npos);
  EXPECT_LT(waited, kServerTimeout + 1s);
}

TEST(SystemAudioSource, DeliversTheMonitorAsFloatStereoFragments) {
  PrivatePulseServer server({{}, {"speakers"}});
  TonePlayer player("speakers", tone);
  test::StderrCapture captured;
  RunningMonitor running;
  ASSERT_EQ(running.startError, std::nullopt);
  // Twenty blocks of 960 frames are 19200 frames, 0.4 s of sound at 48 kHz.
  ASSERT_TRUE(running.recorder.waitFor(20, 5s));
  running.source->stop();
  const size_t afterStop = running.recorder.count();

  const auto formats = running.recorder.events(Kind::formatChanged);
  ASSERT_EQ(formats.size(), 1u);
  EXPECT_EQ(formats[0].format.sample, SampleFormat::float32);
  EXPECT_EQ(formats[0].format.rate, 48000u);
  EXPECT_EQ(formats[0].format.channels, 2u);
  uint64_t lost = 0;
  for (const auto& block : running.recorder.blocks()) {
    ASSERT_EQ(block.frames, 960u);
    ASSERT_EQ(block.planes.size(), 2u);
    lost += block.lostFrames;
  }
  EXPECT_EQ(lost, 0u);
  // A block of 960 frames lasts 20 ms and holds 8.8 periods of the tone, not a whole number, so
  // its level shifts slightly with the phase; the tolerance of 0.02 covers that.
  EXPECT_NEAR(lastRms(running.recorder), 0.5 / std::sqrt(2.0), 0.02);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(running.recorder.count(), afterStop) << "delivered after stop()";
  EXPECT_EQ(captured.warnings(), std::vector<std::string>{}) << "a backend writes no line";
}

TEST(SystemAudioSource, FollowsTheDefaultSink) {
  PrivatePulseServer server({{}, {"speakers", "headphones"}});
  // The tone plays on the sink that is not the default yet, so the level rises only once the
  // capture has moved there.
  TonePlayer player("headphones", tone);
  RunningMonitor running;
  ASSERT_EQ(running.startError, std::nullopt);
  ASSERT_EQ(running.device(), "speakers");
  ASSERT_TRUE(running.recorder.waitFor(5, 5s));
  EXPECT_LT(lastRms(running.recorder), 0.01) << "speakers play nothing";

  ASSERT_TRUE(server.pactl({"set-default-sink", "headphones"}));
  ASSERT_TRUE(server.waitForDefaultSink("headphones"));
  // Generous: a loaded machine under TSan takes seconds to reach the new sink's audio.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool followed = false;
  while (!followed && std::chrono::steady_clock::now() < deadline) {
    // A timeout is not a failure here: the loop looks at the newest block again until the
    // deadline, which it can overrun by up to this one second.
    running.recorder.waitFor(running.recorder.count() + 1, 1s);
    // A block that is half silence and half tone reads about 0.25 and does not pass; the loop then
    // goes on to a later one.
    followed = lastRms(running.recorder) > 0.3;
  }
  running.source->stop();
  EXPECT_TRUE(followed);
  const auto changes = running.recorder.events(Kind::deviceChanged);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].device.name, "headphones");
}

// The sink that goes away leaves the server a fallback; the default sink's monitor
// follows it, a chosen sink's is lost.
TEST(SystemAudioSource, FollowsTheServersFallbackWhenTheDefaultSinkGoes) {
  PrivatePulseServer server({{}, {"speakers", "headphones"}});
  TonePlayer player("headphones", tone);
  RunningMonitor running;
  ASSERT_EQ(running.startError, std::nullopt);
  ASSERT_EQ(running.device(), "speakers");
  ASSERT_TRUE(running.recorder.waitFor(5, 5s));

  ASSERT_TRUE(server.pactl({"unload-module", server.moduleOf("speakers")}));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool followed = false;
  while (!followed && std::chrono::steady_clock::now() < deadline) {
    running.recorder.waitFor(running.recorder.count() + 1, 1s);
    followed = lastRms(running.recorder) > 0.3;
  }
  running.source->stop();
  EXPECT_TRUE(followed) << "no audio of the headphones";
  // Moving to the fallback must show as one deviceChanged and not as a loss, even though the
  // recorded sink is gone.
  EXPECT_TRUE(running.recorder.events(Kind::lost).empty());
  const auto changes = running.recorder.events(Kind::deviceChanged);
  ASSERT_EQ(changes.size(), 1u);
  EXPECT_EQ(changes[0].device.name, "headphones");
}

struct LossCase {
  const char* name;
  std::function<void(PrivatePulseServer&)> end;
  const char* sink = "";  // the sink chosen; empty: the default
};

class SystemAudioLoss : public testing::TestWithParam<LossCase> {};

TEST_P(SystemAudioLoss, ReportsLostOnceAndStopsCleanly) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers", "headphones"}});
  RunningMonitor running(GetParam().sink);
  ASSERT_EQ(running.startError, std::nullopt);
  ASSERT_TRUE(running.recorder.waitFor(2, 5s));

  GetParam().end(server);
  // With no output left, the loss is told once no fallback has come for 3 s.
  ASSERT_TRUE(running.recorder.waitForEvent(Kind::lost, 8s));
  // Leaves time for a second lost event, which the count after stop() would then reveal.
  std::this_thread::sleep_for(200ms);
  const auto begin = std::chrono::steady_clock::now();
  running.source->stop();
  // After a loss the server may be dead, so stop() must not sit waiting for an answer from it.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
  EXPECT_EQ(running.recorder.events(Kind::lost).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SystemAudioLoss,
    testing::Values(LossCase{"ServerKilled", [](PrivatePulseServer& s) { s.kill(); }},
                    LossCase{"EveryOutputRemoved",
                             [](PrivatePulseServer& s) {
                               // The source may move to the headphones between the two unloads;
                               // whether it does or not, a single loss is expected at the end.
                               s.pactl({"unload-module", s.moduleOf("speakers")});
                               s.pactl({"unload-module", s.moduleOf("headphones")});
                             }},
                    LossCase{"ChosenSinkRemoved",
                             [](PrivatePulseServer& s) {
                               // The headphones remain as a fallback, which a source on the
                               // default sink would follow. Here the sink was chosen by name, so
                               // its removal is a loss.
                               s.pactl({"unload-module", s.moduleOf("speakers")});
                             },
                             "speakers"}),
    [](const auto& info) { return std::string(info.param.name); });

// The headphones are chosen (by PULSE_SINK, or by name in the description) while the
// default sink is the speakers: their monitor is recorded, and stays recorded when the
// default moves on.
TEST(SystemAudioSource, RecordsTheChosenSinkAndStaysOnIt) {
  PrivatePulseServer server({{}, {"speakers", "headphones", "hdmi"}});
  TonePlayer player("headphones", tone);
  for (bool byEnvironment : {true, false}) {
    SCOPED_TRACE(byEnvironment ? "PULSE_SINK" : "description");
    // The first round leaves the default on hdmi, so each round sets it back to the speakers.
    ASSERT_TRUE(server.pactl({"set-default-sink", "speakers"}));
    ASSERT_TRUE(server.waitForDefaultSink("speakers"));
    std::optional<test::ScopedEnvironment> chosen;
    if (byEnvironment) chosen.emplace("PULSE_SINK", "headphones");
    RunningMonitor running(byEnvironment ? "" : "headphones");
    ASSERT_EQ(running.startError, std::nullopt);
    EXPECT_EQ(running.device(), "headphones");
    ASSERT_TRUE(running.recorder.waitFor(10, 5s));
    EXPECT_GT(lastRms(running.recorder), 0.3);

    // hdmi plays nothing, so a capture that wrongly followed the default would fall to silence and
    // fail the level check below.
    ASSERT_TRUE(server.pactl({"set-default-sink", "hdmi"}));
    ASSERT_TRUE(server.waitForDefaultSink("hdmi"));
    std::this_thread::sleep_for(300ms);
    // Counted after the pause, so the five blocks awaited next, 100 ms of sound, arrive after the
    // default has changed.
    const size_t before = running.recorder.count();
    ASSERT_TRUE(running.recorder.waitFor(before + 5, 2s));
    EXPECT_GT(lastRms(running.recorder), 0.3) << "the capture went to the default sink";
    running.source->stop();
    EXPECT_TRUE(running.recorder.events(Kind::lost).empty());
    EXPECT_TRUE(running.recorder.events(Kind::deviceChanged).empty());
  }
}

// The clients of this process that the server lists under the tool's name.
size_t ownConnections(const PrivatePulseServer& server) {
  // Counts occurrences of the name in pactl's text, not parsed entries, so the result is right
  // only while the name is printed once per client.
  const std::string clients = server.pactlOutput({"list", "clients"});
  size_t count = 0;
  for (size_t at = clients.find("mivex audio capture"); at != std::string::npos;
       at = clients.find("mivex audio capture", at + 1))
    ++count;
  return count;
}

// System audio and microphone of one capture, as the controller runs them: one
// connection, so one loop thread delivers both, from the first start to the last stop;
// each stream on a server client of its own, so neither holds the other's fragments back.
TEST(PulsePlatform, OneCaptureUsesOneConnectionAndOneDeliveringThread) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", [](uint64_t, unsigned) { return 0.25f; });
  // One platform serves both rounds, so the second shows that a capture can connect again after
  // the last stop closed the connection.
  auto platform = makePulsePlatform();
  for (int round = 0; round < 2; ++round) {
    std::mutex lock;
    std::set<std::thread::id> threads;
    // Runs on the delivering thread while the test thread also reads the set, hence the lock. It
    // holds references to the lock and the set, which are declared before the recorders and
    // sources and so outlive them.
    auto noteThread = [&](const CapturedFrames&) {
      std::lock_guard guard(lock);
      threads.insert(std::this_thread::get_id());
    };
    SourceRecorder system;
    SourceRecorder mic;
    auto monitor = platform->openSource({SourceKind::monitor, "", 0}, system.callbacks(noteThread));
    auto microphone =
        platform->openSource({SourceKind::microphone, "", 0}, mic.callbacks(noteThread));
    ASSERT_EQ(monitor->start(), std::nullopt);
    ASSERT_EQ(microphone->start(), std::nullopt);
    ASSERT_TRUE(mic.waitFor(3, 5s));
    ASSERT_TRUE(system.waitFor(3, 5s));
    // Two clients, one for each stream, although both streams share one connection object and one
    // thread.
    EXPECT_EQ(ownConnections(server), 2u) << "round " << round;

    monitor->stop();
    EXPECT_EQ(ownConnections(server), 2u) << "the microphone still uses the connection";
    microphone->stop();
    // Asked right after stop() with no pause, so the clients must be gone from the server's list
    // by then.
    EXPECT_EQ(ownConnections(server), 0u) << "closed at the last stop";
    std::lock_guard guard(lock);
    EXPECT_EQ(threads.size(), 1u) << "round " << round;
    // The one delivering thread must not be the test's own, which called start() and stop().
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
  }
}

TEST(PulsePlatform, ListsEverySourceAndSink) {
  // The two microphones differ in rate and channels, so values swapped between entries would show.
  PrivatePulseServer server({{{"mic", 44100, 2}, {"headset", 16000, 1}}, {"speakers"}});
  auto platform = makePulsePlatform();
  PlatformError error;
  const auto devices = platform->listDevices(error);
  ASSERT_TRUE(devices.has_value()) << error.description;
  // Matches kind as well as name, since sources and sinks come in one list. The pointer refers
  // into devices and is null when nothing matches.
  auto find = [&](DeviceListing::Kind kind, const std::string& name) -> const DeviceListing* {
    for (const auto& device : *devices)
      if (device.kind == kind && device.name == name) return &device;
    return nullptr;
  };
  const auto* mic = find(DeviceListing::Kind::source, "mic");
  const auto* headset = find(DeviceListing::Kind::source, "headset");
  const auto* monitor = find(DeviceListing::Kind::source, "speakers.monitor");
  const auto* speakers = find(DeviceListing::Kind::sink, "speakers");
  // Stops here if an entry is missing, before the lines below dereference the pointers.
  ASSERT_TRUE(mic && headset && monitor && speakers);
  EXPECT_EQ(mic->rate, 44100u);
  EXPECT_EQ(mic->channels, 2u);
  EXPECT_TRUE(mic->isDefault);
  EXPECT_FALSE(mic->isMonitor);
  EXPECT_EQ(headset->rate, 16000u);
  EXPECT_FALSE(headset->isDefault);
  EXPECT_TRUE(monitor->isMonitor);
  EXPECT_TRUE(speakers->isDefault);
  EXPECT_EQ(speakers->channels, 2u);
  for (const auto& device : *devices) EXPECT_FALSE(device.description.empty()) << device.name;
}

TEST(PulsePlatform, ListingWithoutAServerSaysWhereItLooked) {
  PrivatePulseServer::pointAtNoServer();
  PlatformError error;
  // Failure is an absent value, distinct from an empty list, and the reason comes back through the
  // error argument.
  EXPECT_FALSE(makePulsePlatform()->listDevices(error).has_value());
  EXPECT_NE(error.description.find("unix:/nonexistent/mivex-no-server"), std::string::npos)
      << error.description;
}

}  // namespace
}  // namespace mivex
