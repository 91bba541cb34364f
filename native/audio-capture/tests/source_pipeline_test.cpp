/*
 * Drives SourcePipeline from a scripted fake platform through a real mixer and checks what comes
 * out: status lines on standard error, PCM on standard output and dropped samples in the
 * DropReporter. A test starts a pipeline, delivers blocks or reports events through the platform,
 * then takes the captured streams and compares them. The fixture keeps one pipeline per kind, so
 * state that outlives a stop and restart can be seen. Tests with a table of cases build their own
 * platform and capture for each case, and the last test builds its own mixer on a clock moved by
 * hand.
 */
#include "core/source_pipeline.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/audio_mixer.h"
#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/sample_conversion.h"
#include "doubles/fake_platform.h"
#include "support/captured_streams.h"
#include "support/resampler_setting.h"
#include "support/stdout_mixer.h"
#include "support/tone_analysis.h"

namespace mivex {
namespace {

using Lines = std::vector<std::string>;
using test::CapturedStreams;
using test::FakeFrames;
using test::FakePlatform;
using test::int16Samples;

constexpr SourceKind kMic = SourceKind::microphone;
constexpr SourceKind kSystem = SourceKind::monitor;

StreamFormat floats(uint32_t rate, uint32_t channels) {
  return {SampleFormat::float32, rate, channels};
}

// The lost count is in frames at the format's own rate, before any conversion to 16 kHz.
FakeFrames frames(StreamFormat format, std::vector<float> samples, uint64_t lost = 0) {
  return {format, std::move(samples), lost};
}

// The text goes in unescaped, so a caller whose message holds quotes has to pass them already
// escaped, as the first8 lists below do.
std::string debug(const std::string& msg) {
  return R"({"type":"debug","msg":")" + msg + "\"}";
}

Lines containing(const Lines& lines, const std::string& text) {
  Lines found;
  for (const auto& line : lines)
    if (line.find(text) != std::string::npos) found.push_back(line);
  return found;
}

// Every test mixes through a mixer that writes PCM to standard output: the microphone
// paces it, and system audio is written as it arrives (system-only mode).
class SourcePipelineTest : public testing::Test {
 protected:
  // The flag is a global, so it is cleared both before and after each test; a test that turns it
  // on would otherwise add debug lines to the next one.
  void SetUp() override {
    VERBOSE_AUDIO = false;
    mixer_->setSystemOnly(true);
  }
  void TearDown() override { VERBOSE_AUDIO = false; }

  // Builds the pipeline on first use and returns the same one afterwards. Restart tests depend on
  // this, because a new object would begin its block numbers and its one-time format line again.
  SourcePipeline& pipeline(SourceKind kind) {
    auto& slot = kind == kMic ? mic_ : system_;
    if (!slot) slot = std::make_unique<SourcePipeline>(kind, mixer_, drops_);
    return *slot;
  }
  // Tests take the output before most of their checks, since gtest prints failures to standard
  // output, the stream being captured.
  test::CapturedOutput output() { return take(streams_); }

  // The sample values are those of linear interpolation; the band-limited conversion
  // has its own test below.
  test::ResamplerSetting linear_{ResamplerKind::linear};
  // Members are destroyed in reverse order, so the two pipelines at the end go first, while the
  // drop reporter, mixer and platform they were working with still exist.
  std::optional<CapturedStreams> streams_{std::in_place};
  FakePlatform platform_;
  std::shared_ptr<AudioMixer> mixer_ = test::makeStdoutMixer();
  DropReporter drops_;
  std::unique_ptr<SourcePipeline> mic_;
  std::unique_ptr<SourcePipeline> system_;
};

// The script holds the format, the device names and an optional start error; that error also
// decides whether the source is expected to be running afterwards.
struct StartCase {
  const char* name;
  SourceKind kind;
  FakePlatform::Script script;
  Lines lines;
};

const std::string kMicFormat48k = R"({"type":"status","msg":"mic_format: 48000.0Hz, 1ch"})";
const std::string kMicFormatFull48k =
    debug("mic_format_full sampleRate=48000.0 channels=1 commonFormat=1 interleaved=false");

TEST_F(SourcePipelineTest, StartWordsTheSourcesStateAsStatusLines) {
  const PlatformError noDevice{"no output device", PlatformError::Kind::noDevice};
  // The microphone's format lines depend only on a format being known, so they appear even when
  // the start then fails. The microphone leaves out an empty device or description, while system
  // audio writes its device key even when empty. A failed start is an error for the microphone but
  // only a warning for system audio, and a missing output device has a message of its own.
  const StartCase cases[] = {
      {"microphone without a device name",
       kMic,
       {floats(48000, 1), {}, {}},
       {kMicFormat48k, kMicFormatFull48k, R"({"type":"status","msg":"mic_started"})"}},
      {"microphone with every key, escaped",
       kMic,
       {floats(44100, 2), {"a\"b\\c", "line\nbreak"}, {}},
       {R"({"type":"status","msg":"mic_format: 44100.0Hz, 2ch"})",
        debug("mic_format_full sampleRate=44100.0 channels=2 commonFormat=1 interleaved=false"),
        R"({"type":"status","msg":"mic_started","device":"a\"b\\c","description":"line\nbreak"})"}},
      {"microphone with only a description",
       kMic,
       {floats(48000, 1), {"", "Built-in"}, {}},
       {kMicFormat48k, kMicFormatFull48k,
        R"({"type":"status","msg":"mic_started","description":"Built-in"})"}},
      {"microphone never found has no format line",
       kMic,
       {std::nullopt, {}, PlatformError{"source nosuch: No such entity"}},
       {R"({"type":"error","msg":"Mic start failed: source nosuch: No such entity"})"}},
      {"microphone refused after its format was read",
       kMic,
       {floats(48000, 1), {}, PlatformError{"a monitor"}},
       {kMicFormat48k, kMicFormatFull48k,
        R"({"type":"error","msg":"Mic start failed: a monitor"})"}},
      {"system audio names its device even when empty",
       kSystem,
       {floats(48000, 2), {"", ""}, {}},
       {R"({"type":"status","msg":"system_started","device":""})"}},
      {"system audio with a description",
       kSystem,
       {floats(48000, 2), {"out\"1", "Büro"}, {}},
       {R"({"type":"status","msg":"system_started","device":"out\"1","description":"Büro"})"}},
      {"system audio that fails",
       kSystem,
       {floats(48000, 2), {}, PlatformError{"PULSE_SINK: sink x: No such entity"}},
       {R"({"type":"warn","msg":"system_audio_start_failed: PULSE_SINK: sink x: No such entity"})"}},
      {"system audio without an output device",
       kSystem,
       {std::nullopt, {}, noDevice},
       {R"({"type":"warn","msg":"system_audio_no_display"})"}},
  };
  streams_.reset();  // each case captures on its own
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CapturedStreams> streams{std::in_place};
    FakePlatform platform;
    platform.script(c.kind) = c.script;
    SourcePipeline source(c.kind, mixer_, drops_);
    source.start(platform);
    // Read before the streams are taken, while the source is still in the state start left it in.
    const bool running = source.isRunning();
    EXPECT_EQ(take(streams).lines, c.lines);
    EXPECT_EQ(running, !c.script.startError);
  }
}

// Capturing the monitor would pick up what this process plays itself, so its own process id is
// excluded there; the microphone excludes nothing, given as 0.
TEST_F(SourcePipelineTest, OnlyTheMonitorLeavesOutTheToolsOwnPlayback) {
  pipeline(kMic).start(platform_);
  pipeline(kSystem).start(platform_);
  output();
  EXPECT_EQ(platform_.opened(kMic).at(0)->description.excludedProcess, 0);
  EXPECT_EQ(platform_.opened(kSystem).at(0)->description.excludedProcess, ::getpid());
  EXPECT_EQ(platform_.opened(kSystem).at(0)->description.kind, kSystem);
}

struct ConversionCase {
  const char* name;
  SourceKind kind;
  FakeFrames frames;
  std::vector<int16_t> expected;
};

// Expected values pass through toInt16Sample to get the same rounding as the output: 0.5 becomes
// 16383, not 16384.
std::vector<int16_t> repeated(size_t count, float value) {
  return std::vector<int16_t>(count, toInt16Sample(value));
}

// Repeats one frame, so 2 frames of {0.2, 0.4} give 0.2, 0.4, 0.2, 0.4.
std::vector<float> interleaved(size_t frames, const std::vector<float>& frame) {
  std::vector<float> out;
  for (size_t k = 0; k < frames; ++k) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

TEST_F(SourcePipelineTest, FramesAreMixedDownConvertedAndPushed) {
  // Counts follow the rate: 4800 frames at 48 kHz become 1600 samples, 960 become 320, and a
  // single frame rounds to none. In the three-channel case the first frame has its value in
  // channel 0 and the second in channel 2, so a wrong offset or stride would change the averages
  // of 0.3 and 0.2.
  const ConversionCase cases[] = {
      {"mono 4800 frames at 48 kHz", kMic, frames(floats(48000, 1), std::vector<float>(4800, 0.5f)),
       repeated(1600, 0.5f)},
      {"mono at 16 kHz unchanged",
       kMic,
       frames(floats(16000, 1), {0.5f, -0.5f, 1.0f}),
       {16383, -16383, 32767}},
      {"stereo averaged", kMic, frames(floats(48000, 2), interleaved(960, {0.2f, 0.4f})),
       repeated(320, (0.2f + 0.4f) / 2.0f)},
      {"three channels, each at its own offset",
       kMic,
       frames(floats(16000, 3), {0.9f, 0.0f, 0.0f, 0.0f, 0.0f, 0.6f}),
       {toInt16Sample(0.9f / 3.0f), toInt16Sample(0.6f / 3.0f)}},
      {"system stereo averaged", kSystem, frames(floats(48000, 2), interleaved(960, {0.2f, 0.4f})),
       repeated(320, (0.2f + 0.4f) / 2.0f)},
      {"no frames", kMic, frames(floats(48000, 1), {}), {}},
      {"no channels", kSystem, frames(floats(48000, 0), {0.5f, 0.5f}), {}},
      {"one frame at 48 kHz resamples to nothing", kMic, frames(floats(48000, 1), {0.5f}), {}},
      {"not float samples", kSystem, frames({SampleFormat::unknown, 48000, 1}, {0.5f, 0.5f}), {}},
  };
  streams_.reset();  // each case captures on its own
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CapturedStreams> streams{std::in_place};
    FakePlatform platform;
    auto mixer = test::makeStdoutMixer();
    // System audio is written as it arrives only in system-only mode; the microphone cases need
    // the normal mode, where the microphone paces the output.
    mixer->setSystemOnly(c.kind == kSystem);
    SourcePipeline source(c.kind, mixer, drops_);
    source.start(platform);
    // Delivery succeeds in every case, also for blocks that yield no samples: an unusable block is
    // skipped and does not end the source.
    const bool took = platform.deliver(c.kind, c.frames);
    auto out = take(streams);
    EXPECT_TRUE(took);
    EXPECT_EQ(int16Samples(out.pcm), c.expected);
  }
}

// Loss is counted in frames, whatever the number of channels, and converted at the rate of the
// block that reports it. 4410 frames at 44.1 kHz are 1600 samples, and 9600 stereo frames at 48
// kHz are 3200.
TEST_F(SourcePipelineTest, LostFramesCountAsDroppedSamplesOfTheirSourceAtTheTargetRate) {
  pipeline(kMic).start(platform_);
  pipeline(kSystem).start(platform_);
  platform_.deliver(kMic, frames(floats(44100, 1), std::vector<float>(441, 0.1f), 4410));
  // A block whose samples cannot be read still reports its loss: 441 frames at 44.1 kHz add 160.
  platform_.deliver(kMic, frames({SampleFormat::unknown, 44100, 1}, {}, 441));
  platform_.deliver(kSystem, frames(floats(48000, 2), std::vector<float>(1920, 0.1f), 9600));
  auto out = output();

  EXPECT_EQ(drops_.total(DropSource::mic), 1600 + 160);
  EXPECT_EQ(drops_.total(DropSource::system), 3200);
  // Only delivered frames are written, at 2 bytes a sample: 441 microphone frames give 160
  // samples, and 1920 stereo floats are 960 frames and give 320.
  EXPECT_EQ(out.pcm.size(), 2u * (160 + 320)) << "the lost frames are counted, not invented";
}

TEST_F(SourcePipelineTest, StopEndsDeliveryAndTheNextStartOpensANewSource) {
  const FakeFrames block = frames(floats(48000, 1), std::vector<float>(4800, 0.5f));
  // Stopping a pipeline that never started must be harmless and write nothing, or the count of
  // three lines below would be off.
  pipeline(kMic).stop();
  pipeline(kMic).start(platform_);
  pipeline(kMic).start(platform_);  // already running: nothing happens
  // Two format lines and mic_started come from the first start; a second start that did anything
  // would add more.
  const size_t linesOfOneStart = streams_->stderrLines().size();
  pipeline(kMic).stop();
  const bool tookAfterStop = platform_.deliver(kMic, block);
  pipeline(kMic).start(platform_);
  const bool tookAfterRestart = platform_.deliver(kMic, block);
  // The source is running again here, so it is the destructor that has to stop it and end
  // delivery.
  mic_.reset();
  const bool tookAfterDestruction = platform_.deliver(kMic, block);
  auto out = output();

  EXPECT_EQ(linesOfOneStart, 3u);
  EXPECT_FALSE(tookAfterStop);
  EXPECT_TRUE(tookAfterRestart);
  EXPECT_FALSE(tookAfterDestruction);
  const auto opened = platform_.opened(kMic);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0]->stops, 1);
  EXPECT_EQ(opened[1]->stops, 1) << "destruction stops a running source";
  // Of the three blocks offered only the one after the restart was taken, and its 4800 frames make
  // 1600 samples of 2 bytes.
  EXPECT_EQ(out.pcm.size(), 2u * 1600);
}

TEST_F(SourcePipelineTest, ASourceLostByItselfIsWarnedAndOtherEventsWriteNothing) {
  pipeline(kMic).start(platform_);
  pipeline(kSystem).start(platform_);
  // A fresh capture drops the lines both starts wrote, leaving only what the events cause.
  streams_.emplace();
  platform_.report(kMic, SourceEvent::deviceChanged({"other", "Other"}));
  platform_.report(kSystem, SourceEvent::deviceChanged({"sink-2", ""}));
  platform_.report(kMic, SourceEvent::formatChanged(floats(44100, 2)));
  platform_.report(kMic, SourceEvent::lost("audio server connection ended: Connection terminated"));
  platform_.report(kSystem, SourceEvent::lost("cannot follow the default sink x: gone"));
  EXPECT_EQ(
      output().lines,
      (Lines{
          R"({"type":"warn","msg":"mic_lost: audio server connection ended: Connection terminated"})",
          R"({"type":"warn","msg":"system_audio_lost: cannot follow the default sink x: gone"})"}));
  EXPECT_TRUE(pipeline(kMic).isRunning()) << "a lost source is stopped by STOP, as before";
}

// The first block holds 2048 floats, which are 1024 stereo frames of 8 bytes and 8192 bytes in
// all. Neither the later block in another format nor the restart may add a second line.
TEST_F(SourcePipelineTest, SystemFormatLineDescribesTheFirstBlockOfThePipelineOnly) {
  pipeline(kSystem).start(platform_);
  streams_.emplace();
  platform_.deliver(kSystem, frames(floats(48000, 2), std::vector<float>(2048, 0.0f)));
  platform_.deliver(kSystem, frames(floats(44100, 1), std::vector<float>(441, 0.0f)));
  pipeline(kSystem).stop();
  pipeline(kSystem).start(platform_);
  platform_.deliver(kSystem, frames(floats(48000, 2), std::vector<float>(2048, 0.0f)));
  EXPECT_EQ(containing(output().lines, "sys_format"),
            Lines{debug("sys_format rate=48000.0 channels=2 bitsPerChannel=32 bytesPerFrame=8 "
                        "bytesPerPacket=8 framesPerPacket=1 flags=0x9(Float|Packed) "
                        "totalLength=8192 frameCount=1024 isNonInterleaved=false")});
}

// Only a block that yields samples takes a number, so the unreadable and the empty one leave no
// gap. The count goes on over the restart: three blocks before it and two after it make mic_buf#1
// to mic_buf#5.
TEST_F(SourcePipelineTest, VerboseLinesCoverTheFirstFiveBlocksOfEachSourceAcrossRestarts) {
  VERBOSE_AUDIO = true;
  pipeline(kMic).start(platform_);
  pipeline(kSystem).start(platform_);
  const auto mono16k = floats(16000, 1);
  platform_.deliver(kMic, frames({SampleFormat::unknown, 16000, 1}, {0.5f}));
  platform_.deliver(kMic, frames(mono16k, {0.5f, -0.5f, 0.5f}));
  // The channels differ on purpose: the line must show 0.2500, the level of channel 0 alone, and
  // not a mix with the -1.0 beside it.
  platform_.deliver(kMic, frames(floats(16000, 2), {0.25f, -1.0f, 0.25f, -1.0f}));
  platform_.deliver(kMic,
                    frames(mono16k, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}));
  platform_.deliver(kMic, frames(mono16k, {}));  // no samples, no block
  pipeline(kMic).stop();
  pipeline(kMic).start(platform_);
  platform_.deliver(kMic, frames(mono16k, {0.0f}));
  platform_.deliver(kMic, frames(mono16k, {0.0f}));
  // The raw figures cover all ten interleaved floats, while the second line is taken after the
  // mix-down. The pairs average to 0.15, 0.35, 0.55, 0.75 and 0.95, whose mean square is 0.3825
  // and whose rms is 0.6185.
  platform_.deliver(kSystem, frames(floats(16000, 2),
                                    {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f}));
  auto lines = output().lines;

  EXPECT_EQ(
      containing(lines, "mic_buf#"),
      (Lines{
          debug(
              R"(mic_buf#1 frames=3 ch=1 ch0Rms=0.5000 first8=[\"0.5000\", \"-0.5000\", \"0.5000\"])"),
          debug(R"(mic_buf#2 frames=2 ch=2 ch0Rms=0.2500 first8=[\"0.2500\", \"0.2500\"])"),
          debug(
              R"(mic_buf#3 frames=10 ch=1 ch0Rms=0.6205 first8=[\"0.1000\", \"0.2000\", \"0.3000\", \"0.4000\", \"0.5000\", \"0.6000\", \"0.7000\", \"0.8000\"])"),
          debug(R"(mic_buf#4 frames=1 ch=1 ch0Rms=0.0000 first8=[\"0.0000\"])"),
          debug(R"(mic_buf#5 frames=1 ch=1 ch0Rms=0.0000 first8=[\"0.0000\"])"),
      }));
  EXPECT_EQ(
      containing(lines, "sys_buf#"),
      (Lines{
          debug(
              R"(sys_buf#1 rawFloats=10 rawRms=0.6205 first8=[\"0.1000\", \"0.2000\", \"0.3000\", \"0.4000\", \"0.5000\", \"0.6000\", \"0.7000\", \"0.8000\"])"),
          debug("sys_buf#1 postResample n=5 rms=0.6185"),
      }));
}

// The default conversion, end to end through both kinds of source at 48 kHz stereo:
// exact counts, the speech band kept, what lies above it gone, nothing of one capture
// left in the next.
TEST_F(SourcePipelineTest, BandLimitedConversionKeepsTheSpeechBandAndStartsAfreshEachCapture) {
  // Takes over from the fixture's linear setting, and does so before through() has pipeline()
  // build either pipeline.
  test::ResamplerSetting bandLimited{ResamplerKind::bandLimited};
  // Runs one second of a tone through a whole capture, from start to stop, in 50 blocks of 960
  // frames. The same pipeline serves every call for a kind, which is what lets one capture leak
  // into the next if anything is kept.
  auto through = [&](SourceKind kind, double freq) {
    streams_.emplace();
    pipeline(kind).start(platform_);
    auto tone = test::sine(freq, 0.5, 48000.0, 48000);
    for (size_t at = 0; at < tone.size(); at += 960) {
      std::vector<float> block;
      // Both channels carry the same value, so averaging them gives the tone back at its full
      // amplitude of 0.5.
      for (size_t k = 0; k < 960; ++k) block.insert(block.end(), 2, tone[at + k]);
      platform_.deliver(kind, frames(floats(48000, 2), block));
    }
    // Stopping comes before the output is read, so the exact count of 16000 includes whatever the
    // filter still held back when the last block came.
    pipeline(kind).stop();
    auto samples = int16Samples(output().pcm);
    std::vector<float> out(samples.begin(), samples.end());
    // Undoes the scaling to 16 bits, so levels can be compared with the 0.5 that went in.
    for (float& v : out) v /= 32767.0f;
    return out;
  };
  for (SourceKind kind : {kMic, kSystem}) {
    SCOPED_TRACE(kind == kMic ? "microphone" : "system");
    auto speech = through(kind, 1000.0);
    // 12 kHz lies above the 8 kHz that a 16 kHz signal can hold; without the filter it would fold
    // back to 4 kHz and be heard. The limit of 0.5e-4 is less than two steps of a 16-bit sample.
    auto above = through(kind, 12000.0);
    // Runs right after a loud capture on the same pipeline, so any filter state carried over would
    // show up as samples other than zero.
    auto silence = through(kind, 0.0);
    ASSERT_EQ(speech.size(), 16000u);
    ASSERT_EQ(above.size(), 16000u);
    EXPECT_NEAR(test::fitTone(speech, 1000.0, 16000.0, 1600).amplitude, 0.5, 0.01);
    EXPECT_LT(test::fitTone(above, 1000.0, 16000.0, 1600).rms, 0.5e-4);
    EXPECT_EQ(silence, std::vector<float>(16000, 0.0f));
  }
}

// The system audio comes 60 ms further ahead of the microphone (as a server's delivery
// moves now and then), and the rate correction stretches the mixed system audio for
// seconds to take the queue back; the microphone hears the speakers as they played, and
// so does the canceller.
TEST_F(SourcePipelineTest, TheEchoReferenceIsTheSystemAudioAsPlayedNotAsTheCorrectionStretchesIt) {
  test::ResamplerSetting bandLimited{ResamplerKind::bandLimited};
  // The mixer reads this clock instead of the real one, so 750 ticks of 20 ms make 15 s of audio
  // without waiting and with the same timing on every run.
  std::chrono::steady_clock::time_point now{};
  // The fixture's mixer is system-only and has no such clock, so this test uses a mixer and
  // pipelines of its own.
  auto mixer = test::makeStdoutMixer([&now] { return now; });
  mixer->setTracks(true);
  mixer->setEchoCancel(true);
  mixer->clearQueues();
  SourcePipeline mic(kMic, mixer, drops_);
  SourcePipeline system(kSystem, mixer, drops_);
  system.start(platform_);
  mic.start(platform_);
  mixer->micStarted();
  constexpr size_t kFrames = 960;  // 20 ms at 48 kHz
  // 4800 samples at 48 kHz put the echo 100 ms behind the playback.
  constexpr size_t kEcho = 4800;
  constexpr size_t kTicks = 750;
  // After 3 s one tick delivers three extra blocks, which are the 60 ms; the system audio stays
  // that far ahead from then on.
  constexpr size_t kAheadAt = 150;
  constexpr size_t kAhead = 3;
  // Holds the extra blocks as well, because the system side reads that much further than the
  // microphone side.
  std::vector<float> played((kTicks + kAhead) * kFrames);
  // A fixed seed gives the same noise on every run. The upper 24 bits scale to 0 up to 1, so the
  // samples lie between -0.1 and 0.1.
  uint32_t seed = 1;
  for (float& v : played) {
    seed = seed * 1664525u + 1013904223u;
    v = 0.2f * (static_cast<float>(seed >> 8) / static_cast<float>(1 << 24) - 0.5f);
  }
  std::vector<float> heard(played.size(), 0.0f);
  for (size_t i = kEcho; i < heard.size(); ++i) heard[i] = 0.5f * played[i - kEcho];
  auto block = [](const std::vector<float>& s, size_t at) {
    return frames(floats(48000, 1),
                  std::vector<float>(s.begin() + static_cast<long>(at),
                                     s.begin() + static_cast<long>(at + kFrames)));
  };
  // Counts the system samples on its own, since after the jump the system position is no longer
  // the tick times the block size.
  size_t sent = 0;
  for (size_t tick = 0; tick < kTicks; ++tick) {
    now += std::chrono::milliseconds(20);
    for (size_t b = 0; b < (tick == kAheadAt ? 1 + kAhead : 1); ++b, sent += kFrames) {
      platform_.deliver(kSystem, block(played, sent));
    }
    // The microphone keeps to real time. After the jump its echo belongs to system audio that
    // arrived 160 ms earlier instead of 100 ms.
    platform_.deliver(kMic, block(heard, tick * kFrames));
  }
  const double ppm = mixer->systemRateCorrectionPpm();
  mic.stop();
  system.stop();
  const auto pcm = int16Samples(output().pcm);
  // The last 4 s: what is left of the echo on the first track against the echo, half
  // the second track.
  const size_t frames16k = pcm.size() / 2;
  ASSERT_GT(frames16k, 64000u);
  double left = 0.0;
  double echo = 0.0;
  for (size_t i = frames16k - 64000; i < frames16k; ++i) {
    left += double(pcm[2 * i]) * pcm[2 * i];
    // The echo has half the amplitude of the second track, which is a quarter of its energy, hence
    // 0.25 on the squares.
    echo += 0.25 * double(pcm[2 * i + 1]) * pcm[2 * i + 1];
  }
  EXPECT_LT(ppm, -200.0) << "the correction the scene is for";
  // 25 dB means that less than about 1/316 of the echo's energy is left. The lower bound of 1.0
  // avoids dividing by zero if the first track is fully silent.
  EXPECT_GT(10.0 * std::log10(echo / std::max(left, 1.0)), 25.0);
}

}  // namespace
}  // namespace mivex
