/*
 * Runs the PulseAudio capture code against a private audio server and checks what comes out. A
 * typical test builds the server with a set of sinks and sources, asks for the content, starts a
 * RunningCapture on the first display and waits for fragments. Those arrive in RecordingOutput,
 * whose copies under a mutex the test's thread then reads. A known tone played into one sink makes
 * the loudness of the newest fragment tell which sink is being recorded. The server has to exist
 * before the first request, since its constructor sets the PULSE_SERVER variable that leads
 * clients to it.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "backends/pulse/pulse_audio_engine.h"
#include "backends/pulse/pulse_connection.h"
#include "backends/pulse/pulse_platform.h"
#include "backends/pulse/pulse_screen_capture.h"
#include "core/capture_controller.h"
#include "core/serial_queue.h"
#include "support/private_pulse_server.h"
#include "support/scoped_environment.h"
#include "support/stderr_capture.h"
#include "support/tap_recorder.h"

namespace mivex {
namespace {

using namespace std::chrono_literals;
using test::PrivatePulseServer;
using test::TonePlayer;

constexpr double kPi = 3.14159265358979323846;

// The same 440 Hz sine for both channels, as the channel number is ignored. Its peak of 0.5 gives
// a root mean square of about 0.354, which is why tests take a value above 0.3 as the tone and one
// below 0.01 as silence.
float tone(uint64_t frame, unsigned) {
  return 0.5f * static_cast<float>(std::sin(2 * kPi * 440.0 * static_cast<double>(frame) / 48000));
}

// Records what the stream hands to its audio output: the format and each sample's bytes.
class RecordingOutput : public StreamOutput {
 public:
  // Copies everything under the lock, so the test's thread can look at a fragment later without
  // touching the caller's buffer. A fragment of 960 stereo frames has 7680 bytes and becomes 1920
  // floats.
  void didOutputSampleBuffer(const MediaSample& sample, StreamOutputType type) override {
    std::lock_guard lock(mutex_);
    types_.push_back(type);
    format_ = *sample.streamDescription;
    lostFrames_ += sample.lostFrames;
    std::vector<float> floats(sample.totalLength / sizeof(float));
    std::memcpy(floats.data(), sample.data, floats.size() * sizeof(float));
    samples_.push_back(std::move(floats));
    arrived_.notify_all();
  }

  // The count is the total since the stream started, not the number of new fragments, so a count
  // already reached returns at once. To wait for fresh audio, callers pass count() plus the number
  // they want. False means that the limit ran out first.
  bool waitFor(size_t count, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return samples_.size() >= count; });
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return samples_.size();
  }
  // Root mean square of the newest sample buffer.
  double lastRms() {
    // Needs at least one recorded fragment, as it reads the last element without a check. Tests
    // call waitFor() before it.
    std::lock_guard lock(mutex_);
    double sum = 0;
    for (float f : samples_.back()) sum += double{f} * f;
    return std::sqrt(sum / static_cast<double>(samples_.back().size()));
  }
  std::vector<std::vector<float>> samples() {
    // Returns a copy, so a caller can loop over the fragments without holding the lock.
    std::lock_guard lock(mutex_);
    return samples_;
  }
  AudioStreamBasicDescription format() {
    std::lock_guard lock(mutex_);
    return format_;
  }
  std::vector<StreamOutputType> types() {
    std::lock_guard lock(mutex_);
    return types_;
  }
  uint64_t lostFrames() {
    std::lock_guard lock(mutex_);
    return lostFrames_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::vector<float>> samples_;  // GUARDED_BY(mutex_)
  std::vector<StreamOutputType> types_;      // GUARDED_BY(mutex_)
  AudioStreamBasicDescription format_;       // GUARDED_BY(mutex_)
  uint64_t lostFrames_ = 0;                  // GUARDED_BY(mutex_)
};

struct ContentReply {
  std::optional<ShareableContent> content;
  std::optional<PlatformError> error;
};

// The handler writes into a local variable by reference, so this relies on getShareableContent()
// calling it before it returns.
ContentReply requestContent(ScreenCapture& capture) {
  ContentReply reply;
  capture.getShareableContent(false, false, [&](auto content, auto error) {
    reply.content = std::move(content);
    reply.error = std::move(error);
  });
  return reply;
}

// A started stream on the first display with one recording audio output.
struct RunningCapture {
  // Declared before the stream, so that it is destroyed after it: the stream is given this queue
  // to deliver on.
  SerialQueue queue{"test.sc.audio"};
  std::shared_ptr<RecordingOutput> output = std::make_shared<RecordingOutput>();
  std::unique_ptr<CaptureStream> stream;
  std::optional<PlatformError> startError;

  // Tests read startError as soon as the constructor is done, so this relies on startCapture()
  // calling its handler before it returns. A failed start is not reported here, because some tests
  // expect one.
  RunningCapture(ScreenCapture& capture, const Display& display) {
    stream =
        capture.makeStream(ContentFilter{display, {}, {}}, CaptureController::audioConfiguration());
    // EXPECT and not ASSERT: a failing ASSERT returns from the function, which GoogleTest does not
    // support in a constructor.
    EXPECT_EQ(stream->addStreamOutput(output, StreamOutputType::audio, queue), std::nullopt);
    stream->startCapture([&](auto error) { startError = std::move(error); });
  }
  // Call it once at most, since the stream is gone afterwards. The output stays, so its records
  // can still be read.
  void stop() {
    stream->stopCapture([](auto) {});
    stream.reset();
  }
};

TEST(SystemAudioContent, ListsSinksDefaultFirstAndClientsWithTheirProcess) {
  PrivatePulseServer server({{}, {"speakers", "headphones"}});
  // The layout makes its first sink, the speakers, the default. Moving the default to the second
  // one shows that the order of the displays follows the default and not the order of loading.
  ASSERT_TRUE(server.pactl({"set-default-sink", "headphones"}));
  ASSERT_TRUE(server.waitForDefaultSink("headphones"));
  PulseScreenCapture capture;
  const ContentReply reply = requestContent(capture);
  ASSERT_TRUE(reply.content.has_value()) << reply.error->description;
  ASSERT_EQ(reply.content->displays.size(), 2u);
  EXPECT_EQ(reply.content->displays[0].name, "headphones");
  EXPECT_EQ(reply.content->displays[1].name, "speakers");
  for (const auto& display : reply.content->displays) EXPECT_FALSE(display.description.empty());
  bool listsUs = false;
  for (const auto& app : reply.content->applications) listsUs |= app.processID == getpid();
  EXPECT_TRUE(listsUs) << "the request's own connection is a client of this process";
}

TEST(SystemAudioContent, NoSinkGivesNoDisplay) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {}});
  PulseScreenCapture capture;
  const ContentReply reply = requestContent(capture);
  ASSERT_TRUE(reply.content.has_value()) << reply.error->description;
  // Adds a failure for each display found, so that the report names the unexpected sinks and not
  // just their number.
  for (const auto& display : reply.content->displays) ADD_FAILURE() << "display " << display.name;
}

TEST(SystemAudioContent, NoServerIsAnError) {
  // The variable stays set when the test ends; the next PrivatePulseServer overwrites it with its
  // own address.
  PrivatePulseServer::pointAtNoServer();
  PulseScreenCapture capture;
  const ContentReply reply = requestContent(capture);
  EXPECT_FALSE(reply.content.has_value());
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_EQ(reply.error->description,
            "Connection refused (no audio server at unix:/nonexistent/mivex-no-server: "
            "PulseAudio or PipeWire must be running)");
}

TEST(SystemAudioContent, HungServerTimesOut) {
  PrivatePulseServer server({{}, {"speakers"}});
  // A stopped process keeps its listening socket, so the kernel still accepts the connection but
  // no reply ever comes. That exercises the timeout, unlike the refused connection of the test
  // above.
  server.pause();
  PulseScreenCapture capture;
  const auto begin = std::chrono::steady_clock::now();
  const ContentReply reply = requestContent(capture);
  const auto waited = std::chrono::steady_clock::now() - begin;
  server.resume();
  ASSERT_TRUE(reply.error.has_value());
  EXPECT_NE(reply.error->description.find("timed out"), std::string::npos);
  // The extra second leaves room for scheduling on a busy machine.
  EXPECT_LT(waited, kServerTimeout + 1s);
}

TEST(SystemAudioStream, DeliversTheMonitorAsFloatStereoFragments) {
  PrivatePulseServer server({{}, {"speakers"}});
  TonePlayer player("speakers", tone);
  PulseScreenCapture capture;
  RunningCapture running(capture, requestContent(capture).content->displays.at(0));
  ASSERT_EQ(running.startError, std::nullopt);
  // Twenty fragments of 960 frames at 48000 Hz are 20 ms each, so this waits for 400 ms of audio.
  ASSERT_TRUE(running.output->waitFor(20, 5s));
  running.stop();
  // Taken right after stop() returns, to be compared again at the end of the test once a late
  // fragment has had time to arrive.
  const size_t afterStop = running.output->count();

  const AudioStreamBasicDescription f = running.output->format();
  EXPECT_EQ(f.mSampleRate, 48000.0);
  EXPECT_EQ(f.mChannelsPerFrame, 2u);
  EXPECT_EQ(f.mBitsPerChannel, 32u);
  // Two interleaved channels of 4 bytes make 8 bytes a frame, and a packet is a single frame.
  EXPECT_EQ(f.mBytesPerFrame, 8u);
  EXPECT_EQ(f.mBytesPerPacket, 8u);
  EXPECT_EQ(f.mFramesPerPacket, 1u);
  EXPECT_EQ(f.mFormatFlags, kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked);
  for (auto type : running.output->types()) EXPECT_EQ(type, StreamOutputType::audio);
  for (const auto& s : running.output->samples()) ASSERT_EQ(s.size(), 960u * 2);
  EXPECT_EQ(running.output->lostFrames(), 0u);
  // The expected value is about 0.354. A 20 ms fragment holds 8.8 periods of the tone, not a whole
  // number, so the result shifts a little with the phase and needs the tolerance.
  EXPECT_NEAR(running.output->lastRms(), 0.5 / std::sqrt(2.0), 0.02);
  // Long enough for five more 20 ms fragments, if the stream were still delivering.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(running.output->count(), afterStop) << "delivered after the stop completed";
}

TEST(SystemAudioStream, UnknownSinkFailsToStart) {
  PrivatePulseServer server({{}, {"speakers"}});
  PulseScreenCapture capture;
  // A display made by hand, with a sink name that the server does not have, so the start itself
  // has to report the failure.
  RunningCapture running(capture, Display{99, "unplugged", {}});
  ASSERT_TRUE(running.startError.has_value());
  EXPECT_NE(running.startError->description.find("unplugged"), std::string::npos);
}

TEST(SystemAudioStream, FollowsTheDefaultSink) {
  PrivatePulseServer server({{}, {"speakers", "headphones"}});
  // The tone goes to the sink that is not the default yet. The capture therefore begins silent and
  // turns loud once it has moved to the headphones.
  TonePlayer player("headphones", tone);
  PulseScreenCapture capture;
  RunningCapture running(capture, requestContent(capture).content->displays.at(0));
  ASSERT_EQ(running.startError, std::nullopt);
  ASSERT_TRUE(running.output->waitFor(5, 5s));
  EXPECT_LT(running.output->lastRms(), 0.01) << "speakers play nothing";

  ASSERT_TRUE(server.pactl({"set-default-sink", "headphones"}));
  ASSERT_TRUE(server.waitForDefaultSink("headphones"));
  // Generous: a loaded machine under TSan takes seconds to reach the new sink's audio.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool followed = false;
  while (!followed && std::chrono::steady_clock::now() < deadline) {
    // The result is not needed: after a second without a new fragment the loop just looks at the
    // last one again, and the deadline ends it.
    running.output->waitFor(running.output->count() + 1, 1s);
    followed = running.output->lastRms() > 0.3;
  }
  running.stop();
  EXPECT_TRUE(followed);
}

// One way for the recorded sink to vanish; the name becomes the last part of the test's name.
struct LossCase {
  const char* name;
  std::function<void(PrivatePulseServer&)> end;
};

class SystemAudioLoss : public testing::TestWithParam<LossCase> {};

TEST_P(SystemAudioLoss, WarnsOnceAndStopsCleanly) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  // In place before the capture exists, so that the count of warnings below covers its whole run.
  test::StderrCapture captured;
  PulseScreenCapture capture;
  RunningCapture running(capture, requestContent(capture).content->displays.at(0));
  ASSERT_EQ(running.startError, std::nullopt);
  ASSERT_TRUE(running.output->waitFor(2, 5s));

  GetParam().end(server);
  EXPECT_LT(captured.timeStopAfterWarning([&] { running.stop(); }), 1s);
  const auto lines = captured.warnings();
  // Exactly one line: neither the loss nor the stop after it may add a second warning.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"msg\":\"system_audio_lost: "), std::string::npos) << lines[0];
}

// Killing the server breaks the connection itself, while unloading the module removes the sink and
// leaves the server answering. GoogleTest accepts only letters, digits and underscores in the
// generated names, so a new case needs a name without spaces or dashes.
INSTANTIATE_TEST_SUITE_P(
    Cases, SystemAudioLoss,
    testing::Values(LossCase{"ServerKilled", [](PrivatePulseServer& s) { s.kill(); }},
                    LossCase{"CapturedSinkRemoved",
                             [](PrivatePulseServer& s) {
                               s.pactl({"unload-module", s.moduleOf("speakers")});
                             }}),
    [](const auto& info) { return std::string(info.param.name); });

// PULSE_SINK names the headphones while the default sink is the speakers: the
// headphones lead the displays, their monitor is recorded, and it stays recorded when
// the default moves on.
TEST(SystemAudioStream, RecordsTheChosenSinkAndStaysOnIt) {
  // The third sink is silent and becomes the default later. If the capture followed the default,
  // the loudness would drop towards zero.
  PrivatePulseServer server({{}, {"speakers", "headphones", "hdmi"}});
  TonePlayer player("headphones", tone);
  // Has to be set before the content request, whose first display depends on it.
  test::ScopedEnvironment chosen("PULSE_SINK", "headphones");
  test::StderrCapture captured;
  PulseScreenCapture capture;
  const ContentReply reply = requestContent(capture);
  ASSERT_TRUE(reply.content.has_value()) << reply.error->description;
  ASSERT_EQ(reply.content->displays.at(0).name, "headphones");
  RunningCapture running(capture, reply.content->displays.at(0));
  ASSERT_EQ(running.startError, std::nullopt);
  ASSERT_TRUE(running.output->waitFor(10, 5s));
  EXPECT_GT(running.output->lastRms(), 0.3);

  ASSERT_TRUE(server.pactl({"set-default-sink", "hdmi"}));
  ASSERT_TRUE(server.waitForDefaultSink("hdmi"));
  // Gives a wrong move to the new default time to happen. The five further fragments, 100 ms of
  // audio, then make sure that the loudness checked is that of audio recorded after the change.
  std::this_thread::sleep_for(300ms);
  const size_t before = running.output->count();
  ASSERT_TRUE(running.output->waitFor(before + 5, 2s));
  EXPECT_GT(running.output->lastRms(), 0.3) << "the capture went to the default sink";
  running.stop();
  EXPECT_EQ(captured.warnings(), std::vector<std::string>{});
}

TEST(SystemAudioContent, AChosenSinkThatDoesNotExistIsAnError) {
  PrivatePulseServer server({{}, {"speakers"}});
  test::ScopedEnvironment chosen("PULSE_SINK", "unplugged");
  PulseScreenCapture capture;
  const ContentReply reply = requestContent(capture);
  EXPECT_FALSE(reply.content.has_value());
  ASSERT_TRUE(reply.error.has_value());
  // The message has to name both the missing sink and the variable that chose it, so that a user
  // can tell where the name came from.
  EXPECT_NE(reply.error->description.find("unplugged"), std::string::npos);
  EXPECT_NE(reply.error->description.find("PULSE_SINK"), std::string::npos);
}

// The clients of this process that the server lists under the tool's name.
size_t ownConnections(const PrivatePulseServer& server) {
  const std::string clients = server.pactlOutput({"list", "clients"});
  size_t count = 0;
  // Counts occurrences of the text, so the result equals the number of connections as long as the
  // listing of a client holds the name once.
  for (size_t at = clients.find("mivex audio capture"); at != std::string::npos;
       at = clients.find("mivex audio capture", at + 1))
    ++count;
  return count;
}

// Content query, system stream and microphone of one capture, as the controller runs
// them: one connection from the content query to the last stop.
TEST(PulsePlatform, OneCaptureUsesOneConnection) {
  PrivatePulseServer server({{{"mic", 48000, 1}}, {"speakers"}});
  server.feed("mic", [](uint64_t, unsigned) { return 0.25f; });
  auto platform = makePulsePlatform();
  // The second round uses the same platform object after its connection was closed, which shows
  // that a new capture can open one again.
  for (int round = 0; round < 2; ++round) {
    const ContentReply reply = requestContent(platform->screenCapture());
    ASSERT_TRUE(reply.content.has_value()) << reply.error->description;
    RunningCapture running(platform->screenCapture(), reply.content->displays.at(0));
    ASSERT_EQ(running.startError, std::nullopt);
    auto engine = platform->makeAudioEngine();
    test::TapRecorder recorder;
    ASSERT_EQ(engine->prepare(), std::nullopt);
    engine->inputNode().installTap(0, 4096, engine->inputNode().outputFormat(0), recorder.block(1));
    ASSERT_EQ(engine->start(), std::nullopt);
    ASSERT_TRUE(recorder.waitFor(3, 5s));
    ASSERT_TRUE(running.output->waitFor(3, 5s));
    EXPECT_EQ(ownConnections(server), 1u) << "round " << round;

    // The system stream stops first while the microphone still runs, so the count has to stay at
    // one here and may reach zero only after the engine's stop.
    running.stop();
    EXPECT_EQ(ownConnections(server), 1u) << "the microphone still uses it";
    engine->inputNode().removeTap(0);
    engine->stop();
    EXPECT_EQ(ownConnections(server), 0u) << "closed at the last stop";
  }
}

TEST(PulsePlatform, ListsEverySourceAndSink) {
  // The two sources differ in rate and channel count, so values mixed up between devices would
  // show. The server itself adds the monitor source of the sink, under the sink's name with
  // ".monitor" appended.
  PrivatePulseServer server({{{"mic", 44100, 2}, {"headset", 16000, 1}}, {"speakers"}});
  auto platform = makePulsePlatform();
  PlatformError error;
  const auto devices = platform->listDevices(error);
  ASSERT_TRUE(devices.has_value()) << error.description;
  // Points into the device list, which must outlive the result, or is null when no device has that
  // kind and name. The kind is compared too, since a source and a sink could share a name.
  auto find = [&](DeviceListing::Kind kind, const std::string& name) -> const DeviceListing* {
    for (const auto& device : *devices)
      if (device.kind == kind && device.name == name) return &device;
    return nullptr;
  };
  const auto* mic = find(DeviceListing::Kind::source, "mic");
  const auto* headset = find(DeviceListing::Kind::source, "headset");
  const auto* monitor = find(DeviceListing::Kind::source, "speakers.monitor");
  const auto* speakers = find(DeviceListing::Kind::sink, "speakers");
  ASSERT_TRUE(mic && headset && monitor && speakers);
  EXPECT_EQ(mic->rate, 44100u);
  EXPECT_EQ(mic->channels, 2u);
  // The fixture makes the first source and the first sink of the layout the defaults.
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
  EXPECT_FALSE(makePulsePlatform()->listDevices(error).has_value());
  EXPECT_NE(error.description.find("unix:/nonexistent/mivex-no-server"), std::string::npos)
      << error.description;
}

}  // namespace
}  // namespace mivex
