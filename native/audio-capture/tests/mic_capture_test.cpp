/*
 * Drives MicCapture through a fake audio engine and compares what it writes with exact lines and
 * samples. A start reports the input format on stderr, installs a tap on the engine's node and
 * starts the engine; buffers handed to that tap are averaged to mono, converted to the target rate
 * and pushed to a mixer, whose 16-bit output the tests read back. The engine's format, errors and
 * device are set before the start() they are meant to affect. Table-driven tests build an engine
 * and a capture for each row, while the others share the fixture's.
 */
#include "core/mic_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_mixer.h"
#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/sample_conversion.h"
#include "doubles/fake_audio_engine.h"
#include "support/captured_streams.h"
#include "support/resampler_setting.h"
#include "support/stdout_mixer.h"
#include "support/tone_analysis.h"

namespace mivex {
namespace {

using test::CapturedStreams;
using test::FakeAudioEngine;
using test::FakePcmBuffer;
using test::int16Samples;

constexpr AudioFormat kMono48k{48000.0, 1, kCommonFormatFloat32, false};

// Keeps the order and any repeats of the matching lines, so comparing the result with a full list
// also catches a line that is written twice or out of turn.
std::vector<std::string> linesContaining(const std::vector<std::string>& lines,
                                         const std::string& text) {
  std::vector<std::string> found;
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// Shared setup for one capture at 48 kHz mono in and 16 kHz out, so three input frames make one
// output sample. mic_ is declared last and is therefore destroyed first, while the engine, mixer
// and drop reporter it was built on still exist; keep it below them.
class MicCaptureTest : public ::testing::Test {
 protected:
  // The sample values below are those of linear interpolation; the band-limited
  // conversion has tests of its own.
  void SetUp() override {
    // The rate and the verbose flag are globals that outlive a test. Both are set here, and the
    // flag is cleared again in TearDown so that a verbose test adds no debug lines to the next
    // one.
    TARGET_SAMPLE_RATE = 16000.0;
    VERBOSE_AUDIO = false;
    engine_.node().setFormat(kMono48k);
  }
  void TearDown() override { VERBOSE_AUDIO = false; }

  // Built on first use, so a test can change the engine before the capture exists. Later calls
  // return the same object, which is what lets a test start, stop and restart one capture.
  MicCapture& mic() {
    if (!mic_) mic_ = std::make_unique<MicCapture>(engine_.borrow(), mixer_, drops_);
    return *mic_;
  }
  // True if a tap took the buffer, false if none was installed; the stop and failure tests rely on
  // this to see that delivery has really ended.
  bool deliver(const FakePcmBuffer& buffer) { return engine_.node().deliver(buffer); }
  test::CapturedOutput output() { return take(streams_); }

  test::ResamplerSetting linear_{ResamplerKind::linear};
  std::optional<CapturedStreams> streams_{std::in_place};
  FakeAudioEngine engine_;
  std::shared_ptr<AudioMixer> mixer_ = test::makeStdoutMixer();
  DropReporter drops_;
  std::unique_ptr<MicCapture> mic_;
};

const std::string kMicStarted = R"({"type":"status","msg":"mic_started"})";

// The status line carries only rate and channel count; the debug line adds the common format
// number and the layout.
struct FormatLinesCase {
  AudioFormat format;
  std::string statusLine;
  std::string debugLine;
};

TEST_F(MicCaptureTest, StartReportsTheFormatInstallsTheTapAndStartsTheEngine) {
  // The last row has no channels and a fractional rate: such a format is still reported, to one
  // decimal, and the start still goes through.
  const FormatLinesCase cases[] = {
      {kMono48k, R"({"type":"status","msg":"mic_format: 48000.0Hz, 1ch"})",
       R"({"type":"debug","msg":"mic_format_full sampleRate=48000.0 channels=1 commonFormat=1 interleaved=false"})"},
      {{44100.0, 2, 3, true},
       R"({"type":"status","msg":"mic_format: 44100.0Hz, 2ch"})",
       R"({"type":"debug","msg":"mic_format_full sampleRate=44100.0 channels=2 commonFormat=3 interleaved=true"})"},
      {{22050.5, 0, 0, false},
       R"({"type":"status","msg":"mic_format: 22050.5Hz, 0ch"})",
       R"({"type":"debug","msg":"mic_format_full sampleRate=22050.5 channels=0 commonFormat=0 interleaved=false"})"},
  };
  streams_.reset();  // each case captures on its own
  for (const auto& c : cases) {
    std::optional<CapturedStreams> streams{std::in_place};
    FakeAudioEngine engine;
    engine.node().setFormat(c.format);
    MicCapture mic(engine.borrow(), mixer_, drops_);
    mic.start();
    auto out = take(streams);

    // The whole list is compared, so the order counts too: both format lines come before
    // mic_started, and nothing else may be written.
    EXPECT_EQ(out.lines, (std::vector<std::string>{c.statusLine, c.debugLine, kMicStarted}));
    EXPECT_EQ(engine.node().outputFormatBuses(), std::vector<int>{0});
    EXPECT_EQ(engine.node().lastTapBus(), 0);
    EXPECT_EQ(engine.node().lastTapBufferSize(), 4096u);
    EXPECT_EQ(engine.node().lastTapFormat().sampleRate, c.format.sampleRate);
    EXPECT_EQ(engine.node().lastTapFormat().channelCount, c.format.channelCount);
    EXPECT_EQ(engine.startCount(), 1);
    EXPECT_TRUE(mic.isRunning());
  }
}

TEST_F(MicCaptureTest, StartWhileRunningWritesAndInstallsNothing) {
  mic().start();
  // Counted while the capture of the streams goes on; the total taken at the end must equal it, so
  // the second start may not even repeat the format lines.
  size_t linesAfterFirst = streams_->stderrLines().size();
  mic().start();
  auto out = output();

  EXPECT_EQ(out.lines.size(), linesAfterFirst);
  EXPECT_EQ(engine_.node().installTapCount(), 1);
  EXPECT_EQ(engine_.startCount(), 1);
}

TEST_F(MicCaptureTest, FailedStartReportsTheErrorAndRemovesTheTapSoTheNextStartWorks) {
  // The tap goes in before the engine starts, so a failing engine leaves a tap that start() itself
  // has to take off again. The buffer delivered after the failure must find no taker.
  engine_.setStartError("input device busy");
  mic().start();
  bool runningAfterFailure = mic().isRunning();
  bool tapAfterFailure = engine_.node().hasTap();
  bool tookBuffer = deliver(FakePcmBuffer::mono(std::vector<float>(4800, 0.5f)));
  engine_.setStartError(std::nullopt);
  mic().start();
  auto out = output();

  // Three lines per attempt: two for the format, then the outcome. Index 2 is therefore the first
  // attempt's error and index 5 the second attempt's mic_started.
  ASSERT_EQ(out.lines.size(), 6u);
  EXPECT_EQ(out.lines[2], R"({"type":"error","msg":"Mic start failed: input device busy"})");
  EXPECT_FALSE(runningAfterFailure);
  EXPECT_FALSE(tapAfterFailure);
  EXPECT_FALSE(tookBuffer);
  EXPECT_EQ(out.lines[5], kMicStarted);
  EXPECT_TRUE(mic().isRunning());
  EXPECT_EQ(engine_.node().installTapCount(), 2);
}

TEST_F(MicCaptureTest, StopRemovesTheTapStopsTheEngineAndAllowsARestart) {
  // Stopping a capture that never started must touch neither the tap nor the engine; both counts
  // are saved here because the later stop raises them.
  mic().stop();
  int removesWhileStopped = engine_.node().removeTapCount();
  int stopsWhileStopped = engine_.stopCount();
  mic().start();
  mic().stop();
  bool running = mic().isRunning();
  bool tap = engine_.node().hasTap();
  bool tookAfterStop = deliver(FakePcmBuffer::mono(std::vector<float>(4800, 0.5f)));
  mic().start();
  bool tookAfterRestart = deliver(FakePcmBuffer::mono(std::vector<float>(4800, 0.5f)));
  auto out = output();

  EXPECT_EQ(removesWhileStopped, 0);
  EXPECT_EQ(stopsWhileStopped, 0);
  EXPECT_FALSE(running);
  EXPECT_FALSE(tap);
  EXPECT_EQ(engine_.stopCount(), 1);
  EXPECT_FALSE(tookAfterStop);
  EXPECT_TRUE(mic().isRunning());
  EXPECT_TRUE(tookAfterRestart);
  // Only the buffer sent after the restart counts: 4800 frames at 48 kHz become 1600 samples of
  // two bytes, 3200 bytes in all. The one sent while stopped adds nothing.
  EXPECT_EQ(out.pcm.size(), 2u * 1600);
}

TEST_F(MicCaptureTest, DestroyingARunningCaptureRemovesItsTap) {
  mic().start();
  // stop() is not called here. The destructor has to remove the tap, or the engine would go on
  // handing buffers to a callback whose capture is gone.
  mic_.reset();
  bool took = deliver(FakePcmBuffer::mono({0.5f}));
  output();
  EXPECT_FALSE(engine_.node().hasTap());
  EXPECT_FALSE(took);
}

struct ConversionCase {
  const char* name;
  AudioFormat format;
  FakePcmBuffer buffer;
  std::vector<int16_t> expected;
};

// Goes through toInt16Sample, so the expected samples are cut to whole numbers by the same rule as
// the output: 0.5 * 32767 = 16383.5 becomes 16383.
std::vector<int16_t> repeated(size_t count, float value) {
  return std::vector<int16_t>(count, toInt16Sample(value));
}

std::vector<float> interleavedFrames(size_t frames, const std::vector<float>& frame) {
  std::vector<float> out;
  for (size_t k = 0; k < frames; ++k) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

TEST_F(MicCaptureTest, BuffersAreConvertedByTheTapFormatAndPushed) {
  // Sample counts round down: 1024 frames at 48 kHz give 341 samples, and a single frame gives
  // none. The three-channel rows put 0.9 in the first channel of frame 0 and 0.6 in the last
  // channel of frame 1, so the averages 0.3 and 0.2 come out only if each channel is read from its
  // own place. The strided rows hold the same kind of data as frames, with one pointer per channel
  // into them.
  const ConversionCase cases[] = {
      {"mono 4800 frames at 48 kHz", kMono48k, FakePcmBuffer::mono(std::vector<float>(4800, 0.5f)),
       repeated(1600, 0.5f)},
      {"mono 1024 frames at 48 kHz", kMono48k, FakePcmBuffer::mono(std::vector<float>(1024, 0.5f)),
       repeated(341, 0.5f)},
      {"mono at 16 kHz unchanged",
       {16000.0, 1, 1, false},
       FakePcmBuffer::mono({0.5f, -0.5f, 1.0f}),
       {16383, -16383, 32767}},
      {"planar stereo averaged",
       {48000.0, 2, 1, false},
       FakePcmBuffer::planar({std::vector<float>(960, 0.2f), std::vector<float>(960, 0.4f)}),
       repeated(320, (0.2f + 0.4f) / 2.0f)},
      {"planar three channels read from their own planes",
       {16000.0, 3, 1, false},
       FakePcmBuffer::planar({{0.9f, 0.0f}, {0.0f, 0.0f}, {0.0f, 0.6f}}),
       {toInt16Sample(0.9f / 3.0f), toInt16Sample(0.6f / 3.0f)}},
      {"stereo planes into interleaved frames",
       {48000.0, 2, 1, false},
       FakePcmBuffer::strided(interleavedFrames(960, {0.2f, 0.4f}), 2),
       repeated(320, (0.2f + 0.4f) / 2.0f)},
      {"three strided planes each read at its own offset",
       {16000.0, 3, 1, false},
       FakePcmBuffer::strided({0.9f, 0.0f, 0.0f, 0.0f, 0.0f, 0.6f}, 3),
       {toInt16Sample(0.9f / 3.0f), toInt16Sample(0.6f / 3.0f)}},
      {"interleaved stereo in channel 0's pointer",
       {16000.0, 2, 1, true},
       FakePcmBuffer::interleaved({1.0f, 0.0f, 0.5f, 0.5f}, 2),
       {16383, 16383}},
      {"no frames", kMono48k, FakePcmBuffer::mono({}), {}},
      {"tap format without channels",
       {48000.0, 0, 1, false},
       FakePcmBuffer::mono({0.5f, 0.5f}),
       {}},
      {"one frame at 48 kHz resamples to nothing", kMono48k, FakePcmBuffer::mono({0.5f}), {}},
      {"no float data", kMono48k, FakePcmBuffer::withoutFloatData(4800), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CapturedStreams> streams{std::in_place};
    FakeAudioEngine engine;
    engine.node().setFormat(c.format);
    MicCapture mic(engine.borrow(), test::makeStdoutMixer(), drops_);
    mic.start();
    bool took = engine.node().deliver(c.buffer);
    auto out = take(streams);
    // Holds for the rows that expect no samples as well: the tap accepts an empty or unreadable
    // buffer and simply pushes nothing.
    EXPECT_TRUE(took);
    EXPECT_EQ(int16Samples(out.pcm), c.expected);
  }
}

TEST_F(MicCaptureTest, VerboseLinesCoverOnlyTheFirstFiveFloatBuffersAcrossRestarts) {
  VERBOSE_AUDIO = true;
  engine_.node().setFormat({16000.0, 1, 1, false});
  mic().start();
  // Has no float data, so it gets no line and does not use up one of the five numbers.
  deliver(FakePcmBuffer::withoutFloatData(3));
  deliver(FakePcmBuffer::mono({0.5f, -0.5f, 0.5f}));
  deliver(FakePcmBuffer::mono({}));
  deliver(FakePcmBuffer::mono({0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}));
  deliver(FakePcmBuffer::mono({0.0f}));
  mic().stop();
  mic().start();
  // This is the fifth float buffer, numbered on from before the restart; the one after it is the
  // sixth and must stay silent.
  deliver(FakePcmBuffer::mono({0.0f}));
  deliver(FakePcmBuffer::mono({0.0f}));

  // The level covers the whole buffer while the list stops at eight values. For the ten samples
  // 0.1 to 1.0 the squares add up to 3.85, and the root of 0.385 is 0.6205. An empty buffer is
  // counted and shows a level of zero.
  std::vector<std::string> expected = {
      R"({"type":"debug","msg":"mic_buf#1 frames=3 ch=1 ch0Rms=0.5000 first8=[\"0.5000\", \"-0.5000\", \"0.5000\"]"})",
      R"({"type":"debug","msg":"mic_buf#2 frames=0 ch=1 ch0Rms=0.0000 first8=[]"})",
      R"({"type":"debug","msg":"mic_buf#3 frames=10 ch=1 ch0Rms=0.6205 first8=[\"0.1000\", \"0.2000\", \"0.3000\", \"0.4000\", \"0.5000\", \"0.6000\", \"0.7000\", \"0.8000\"]"})",
      R"({"type":"debug","msg":"mic_buf#4 frames=1 ch=1 ch0Rms=0.0000 first8=[\"0.0000\"]"})",
      R"({"type":"debug","msg":"mic_buf#5 frames=1 ch=1 ch0Rms=0.0000 first8=[\"0.0000\"]"})",
  };
  EXPECT_EQ(linesContaining(output().lines, "mic_buf#"), expected);
}

TEST_F(MicCaptureTest, FailedConnectionReportsTheReadableFormatThenTheErrorAndStartsNothing) {
  engine_.node().setFormat({0.0, 0, kCommonFormatFloat32, false});
  // Unlike setStartError, this fails before the tap is installed, so there is nothing to undo: no
  // tap and no engine start may be counted. The format lines are still written, ahead of the
  // error.
  engine_.setPrepareError("Connection refused");
  mic().start();
  auto out = output();

  EXPECT_EQ(
      out.lines,
      (std::vector<std::string>{
          R"({"type":"status","msg":"mic_format: 0.0Hz, 0ch"})",
          R"({"type":"debug","msg":"mic_format_full sampleRate=0.0 channels=0 commonFormat=1 interleaved=false"})",
          R"({"type":"error","msg":"Mic start failed: Connection refused"})"}));
  EXPECT_EQ(engine_.prepareCount(), 1);
  EXPECT_EQ(engine_.node().installTapCount(), 0);
  EXPECT_EQ(engine_.startCount(), 0);
  EXPECT_FALSE(mic().isRunning());
}

TEST_F(MicCaptureTest, StartConnectsBeforeItReadsTheFormat) {
  mic().start();
  EXPECT_EQ(engine_.prepareCount(), 1);
  EXPECT_EQ(engine_.node().outputFormatBuses(), std::vector<int>{0});
  EXPECT_TRUE(mic().isRunning());
}

TEST_F(MicCaptureTest, MicStartedNamesTheDeviceWithTheKeysThatAreKnown) {
  // A key is left out when its value is not known. The last row shows that quotes, backslashes and
  // line breaks in a device's name are escaped, which keeps the message one valid JSON line.
  const struct {
    AudioDevice device;
    std::string line;
  } cases[] = {
      {{"alsa_input.usb", "USB Headset"},
       R"({"type":"status","msg":"mic_started","device":"alsa_input.usb","description":"USB Headset"})"},
      {{"mic", ""}, R"({"type":"status","msg":"mic_started","device":"mic"})"},
      {{"", "Built-in"}, R"({"type":"status","msg":"mic_started","description":"Built-in"})"},
      {{"", ""}, kMicStarted},
      {{"a\"b\\c", "line\nbreak"},
       R"({"type":"status","msg":"mic_started","device":"a\"b\\c","description":"line\nbreak"})"},
  };
  streams_.reset();  // each case captures on its own
  for (const auto& c : cases) {
    std::optional<CapturedStreams> streams{std::in_place};
    FakeAudioEngine engine;
    engine.node().setFormat(kMono48k);
    engine.setDevice(c.device);
    MicCapture mic(engine.borrow(), mixer_, drops_);
    mic.start();
    EXPECT_EQ(linesContaining(take(streams).lines, "mic_started"),
              std::vector<std::string>{c.line});
  }
}

TEST_F(MicCaptureTest, LostFramesAreCountedAsDroppedSamplesAtTheTargetRate) {
  engine_.node().setFormat({44100.0, 1, kCommonFormatFloat32, false});
  mic().start();
  // Losses arrive in input frames and are counted in output samples: 4410 * 16000 / 44100 = 1600,
  // and 441 gives 160. The third buffer has no float data, yet its loss still counts.
  deliver(FakePcmBuffer::mono(std::vector<float>(441, 0.1f)).withLostFrames(4410));
  deliver(FakePcmBuffer::mono(std::vector<float>(441, 0.1f)));
  deliver(FakePcmBuffer::withoutFloatData(441).withLostFrames(441));
  auto out = output();

  EXPECT_EQ(drops_.total(DropSource::mic), 1600 + 160);
  EXPECT_EQ(drops_.total(DropSource::system), 0);
  // Two buffers with data, 160 samples each, two bytes per sample.
  EXPECT_EQ(out.pcm.size(), 2u * 2 * 160) << "the lost frames are counted, not invented";
}

// The default conversion, end to end through the capture: exact counts, the speech
// band kept, what lies above it gone.
TEST_F(MicCaptureTest, DefaultConversionKeepsTheSpeechBandAndRemovesWhatLiesAbove) {
  const struct {
    double freq;
    double minLevel;
    // Levels are peak amplitudes for a tone that goes in at 0.5. At 16 kHz out nothing above 8 kHz
    // can be represented, so an unfiltered 12 kHz tone would fold back to 4 kHz; the bound allows
    // a ten-thousandth of the input.
    double maxLevel;
  } cases[] = {{1000.0, 0.49, 0.51}, {12000.0, 0.0, 0.5e-4}};
  streams_.reset();  // each case captures on its own
  for (const auto& c : cases) {
    SCOPED_TRACE(c.freq);
    // Takes the place of the fixture's linear setting and is made before the capture.
    test::ResamplerSetting bandLimited{ResamplerKind::bandLimited};
    std::optional<CapturedStreams> streams{std::in_place};
    FakeAudioEngine engine;
    engine.node().setFormat({48000.0, 2, kCommonFormatFloat32, false});
    MicCapture mic(engine.borrow(), mixer_, drops_);
    mic.start();
    auto tone = test::sine(c.freq, 0.5, 48000.0, 48000);
    // One second goes in as 50 blocks of 960 frames, and exactly 16000 samples must come out, so
    // none may be lost or added where blocks meet. Both planes are equal, so averaging them leaves
    // the tone as it was.
    for (size_t at = 0; at < tone.size(); at += 960) {
      std::vector<float> block(tone.begin() + at, tone.begin() + at + 960);
      engine.node().deliver(FakePcmBuffer::planar({block, block}));
    }
    auto samples = int16Samples(take(streams).pcm);
    ASSERT_EQ(samples.size(), 16000u);
    std::vector<float> floats(samples.begin(), samples.end());
    for (float& v : floats) v /= 32767.0f;
    auto fit = test::fitTone(floats, 1000.0, 16000.0, 1600);
    // A sine's peak is its RMS times the square root of two, which makes the result comparable
    // with the 0.5 that went in.
    EXPECT_GE(fit.rms * std::sqrt(2.0), c.minLevel);
    EXPECT_LE(fit.rms * std::sqrt(2.0), c.maxLevel);
  }
}

struct ChannelZeroCase {
  const char* name;
  AudioFormat format;
  FakePcmBuffer buffer;
  std::string line;
};

TEST_F(MicCaptureTest, VerboseLineShowsChannelZeroOfEachLayout) {
  // Channel 1 is held at -1.0, so a level of 0.2500 appears only if channel 0 alone is read; the
  // average of both would give 0.3750. In the last row the channel count comes from the tap
  // format: three frames are reported but no sample is read.
  const ChannelZeroCase cases[] = {
      {"planar",
       {16000.0, 2, 1, false},
       FakePcmBuffer::planar({{0.25f, 0.25f}, {-1.0f, -1.0f}}),
       R"({"type":"debug","msg":"mic_buf#1 frames=2 ch=2 ch0Rms=0.2500 first8=[\"0.2500\", \"0.2500\"]"})"},
      {"interleaved",
       {16000.0, 2, 1, true},
       FakePcmBuffer::interleaved({0.25f, -1.0f, 0.25f, -1.0f}, 2),
       R"({"type":"debug","msg":"mic_buf#1 frames=2 ch=2 ch0Rms=0.2500 first8=[\"0.2500\", \"0.2500\"]"})"},
      {"no channel in the tap format",
       {16000.0, 0, 1, false},
       FakePcmBuffer::interleaved({}, 3),
       R"({"type":"debug","msg":"mic_buf#1 frames=3 ch=0 ch0Rms=0.0000 first8=[]"})"},
  };
  VERBOSE_AUDIO = true;
  streams_.reset();  // each case captures on its own
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CapturedStreams> streams{std::in_place};
    FakeAudioEngine engine;
    engine.node().setFormat(c.format);
    MicCapture mic(engine.borrow(), test::makeStdoutMixer(), drops_);
    mic.start();
    engine.node().deliver(c.buffer);
    EXPECT_EQ(linesContaining(take(streams).lines, "mic_buf#"), std::vector<std::string>{c.line});
  }
}

}  // namespace
}  // namespace mivex
