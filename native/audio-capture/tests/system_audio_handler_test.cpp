/*
 * Feeds hand-built media samples to the system-audio decoder and checks the PCM and the log lines
 * that come out on the process's own streams. An OwnedSample points a MediaSample into its bytes,
 * a handler decodes it into a mixer that writes to standard output, and a capture hands both
 * streams back. Tests end the capture before they assert on its contents, and one that goes on
 * delivering starts a new capture first. Rate, verbosity and resampler are process-wide, so the
 * order in which settings and handlers are built matters.
 */
#include "core/system_audio_handler.h"

#include <gtest/gtest.h>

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
#include "support/captured_streams.h"
#include "support/resampler_setting.h"
#include "support/stdout_mixer.h"
#include "support/tone_analysis.h"

namespace mivex {
namespace {

using test::CapturedStreams;
using test::int16Samples;

// Packed float is 0x9, and the planar variant adds 0x20 to make 0x29, the values that the format
// lines below print.
constexpr uint32_t kFloatPacked = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
constexpr uint32_t kFloatPackedPlanar = kFloatPacked | kAudioFormatFlagIsNonInterleaved;

// An interleaved frame holds one float for each channel, so stereo has 8 bytes per frame and per
// packet.
AudioStreamBasicDescription interleavedFloat(double rate, uint32_t channels) {
  return {rate, kAudioFormatLinearPCM, kFloatPacked, 4 * channels, 1, 4 * channels, channels, 32};
}

// Planar sizes describe one channel's plane, so bytes per frame stays 4 however many channels
// there are.
AudioStreamBasicDescription planarFloat(double rate, uint32_t channels) {
  return {rate, kAudioFormatLinearPCM, kFloatPackedPlanar, 4, 1, 4, channels, 32};
}

// A type of its own keeps a length in bytes apart from a list of floats when an OwnedSample is
// built.
struct ByteLength {
  explicit ByteLength(size_t length) : value(length) {}
  size_t value;
};

// A media sample over bytes that it owns; `offset` shifts the data off float alignment.
struct OwnedSample {
  OwnedSample(const AudioStreamBasicDescription& format, const std::vector<float>& floats,
              size_t offset = 0)
      : OwnedSample(format, ByteLength{floats.size() * sizeof(float)}, offset) {
    // The delegated constructor has already sized the buffer and set totalLength to the floats'
    // size in bytes. An empty vector may have a null data pointer, which memcpy must not be given
    // even for zero bytes.
    if (!floats.empty()) std::memcpy(bytes.data() + offset, floats.data(), sample.totalLength);
  }
  // The bytes start as zeros, so a sample made from a length alone is silence. An offset of 1 puts
  // the data one byte past the start of the allocation, where no float is aligned.
  OwnedSample(const AudioStreamBasicDescription& format, ByteLength length, size_t offset = 0)
      : bytes(length.value + offset) {
    sample.isValid = true;
    sample.streamDescription = format;
    sample.hasDataBuffer = true;
    sample.data = bytes.data() + offset;
    sample.totalLength = length.value;
  }
  // A copy's sample.data would still point into the bytes of the original, so copying is ruled
  // out.
  OwnedSample(const OwnedSample&) = delete;

  std::vector<uint8_t> bytes;
  MediaSample sample;
};

// msg goes in unescaped, so an expected text that contains quotes has to carry its own
// backslashes.
std::string debugLine(const std::string& msg) {
  return R"({"type":"debug","msg":")" + msg + "\"}";
}

// In system-only mode every pushed block reaches standard output unmixed, so the
// PCM shows exactly what the decoder produced. The sample values are those of linear
// interpolation; the band-limited conversion has tests of its own.
class SystemAudioHandlerTest : public ::testing::Test {
 protected:
  // These globals outlive a test, so each test sets them itself instead of relying on what ran
  // before. The fixture's members, the handler included, are already built at this point.
  void SetUp() override {
    TARGET_SAMPLE_RATE = 16000.0;
    VERBOSE_AUDIO = false;
    mixer_->setSystemOnly(true);
  }
  // This runs after a failed assertion too, so a verbose test cannot make later ones print extra
  // lines.
  void TearDown() override { VERBOSE_AUDIO = false; }

  void deliver(const MediaSample& sample, StreamOutputType type = StreamOutputType::audio) {
    handler_.didOutputSampleBuffer(sample, type);
  }

  // Ends the fixture's capture. A test that delivers more afterwards has to emplace streams_
  // again.
  test::CapturedOutput output() { return take(streams_); }

  // Members are built from here downwards: the resampler choice comes before the handler, and the
  // capture before the mixer that writes into it. They are destroyed in reverse, so the handler
  // goes before the counters it was given and the resampler setting is restored last.
  test::ResamplerSetting linear_{ResamplerKind::linear};
  std::optional<CapturedStreams> streams_{std::in_place};
  std::shared_ptr<AudioMixer> mixer_ = test::makeStdoutMixer();
  DropReporter drops_;
  SystemAudioHandler handler_{mixer_, drops_};
};

// Names appear from the lowest bit up: 0x29 is 0x1, 0x8 and 0x20. Bits above 0x7F have no name, so
// 0x80 alone reads as no flags at all.
TEST(DescribeFormatFlagsTest, NamesTheSetBitsInOrder) {
  const struct {
    uint32_t flags;
    const char* text;
  } cases[] = {
      {0x0, "(none)"},
      {0x80, "(none)"},
      {0xFFFFFF80, "(none)"},
      {0x1, "Float"},
      {0x40, "NonMixable"},
      {0x29, "Float|Packed|NonInterleaved"},
      {0x7F, "Float|BigEndian|SignedInt|Packed|AlignedHigh|NonInterleaved|NonMixable"},
      {0xFFFFFFFF, "Float|BigEndian|SignedInt|Packed|AlignedHigh|NonInterleaved|NonMixable"},
  };
  for (const auto& c : cases) EXPECT_EQ(describeFormatFlags(c.flags), c.text) << c.flags;
}

// One layout with the PCM expected from a single delivery; the test delivers each sample twice and
// doubles expected to match.
struct DecodeCase {
  const char* name;
  AudioStreamBasicDescription format;
  std::vector<float> floats;
  std::vector<int16_t> expected;
};

TEST_F(SystemAudioHandlerTest, DecodesEachLayoutIntoOneBlock) {
  auto shortInterleaved = interleavedFloat(16000.0, 2);
  // The case's 16 bytes make four frames by this figure, which would take eight floats in stereo.
  // Only four are there, so two frames come out.
  shortInterleaved.mBytesPerFrame = 4;  // claims two floats in four bytes
  auto shortPlanar = planarFloat(16000.0, 2);
  // Here too the format claims four frames for each of the two planes. The planes are taken as two
  // floats each, {1.0, 0.5} and {0.0, 0.5}, so both frames average to 0.5.
  shortPlanar.mBytesPerFrame = 2;
  // Scaling by 32767 drops the fraction: 0.5 gives 16383.5 and is stored as 16383, and -0.5 as
  // -16383. From 48 kHz every third input lands on an output, so the values are 0, 3/16, 6/16 and
  // 9/16 of full scale, and 3/16 becomes 6143. Twelve inputs make exactly four outputs, so the
  // second delivery starts at the same phase as the first.
  const DecodeCase cases[] = {
      {"interleaved mono unchanged at 16 kHz",
       interleavedFloat(16000.0, 1),
       {0.5f, -0.5f, 1.0f},
       {16383, -16383, 32767}},
      {"interleaved stereo averaged",
       interleavedFloat(16000.0, 2),
       {1.0f, 0.0f, 0.5f, 0.5f},
       {16383, 16383}},
      {"planar stereo averaged", planarFloat(16000.0, 2), {1.0f, 0.5f, 0.0f, 0.5f}, {16383, 16383}},
      {"interleaved three channels",
       interleavedFloat(16000.0, 3),
       {0.9f, 0.0f, 0.0f, 0.0f, 0.0f, 0.6f},
       {toInt16Sample(0.9f / 3.0f), toInt16Sample(0.6f / 3.0f)}},
      {"planar three channels",
       planarFloat(16000.0, 3),
       {0.9f, 0.0f, 0.0f, 0.0f, 0.0f, 0.6f},
       {toInt16Sample(0.9f / 3.0f), toInt16Sample(0.6f / 3.0f)}},
      {"resampled from the stream's rate",
       interleavedFloat(48000.0, 1),
       {0.0f, 1 / 16.f, 2 / 16.f, 3 / 16.f, 4 / 16.f, 5 / 16.f, 6 / 16.f, 7 / 16.f, 8 / 16.f,
        9 / 16.f, 10 / 16.f, 11 / 16.f},
       {0, 6143, 12287, 18431}},
      {"planar without channels", planarFloat(16000.0, 0), {0.5f, 0.5f}, {}},
      {"interleaved without channels", interleavedFloat(16000.0, 0), {0.5f, 0.5f}, {}},
      {"too few floats for the format: whole frames only",
       shortInterleaved,
       {1.0f, 0.0f, 0.5f, 0.5f},
       {16383, 16383}},
      {"too few floats for planar frames", shortPlanar, {1.0f, 0.5f, 0.0f, 0.5f}, {16383, 16383}},
  };
  streams_.reset();  // each case captures on its own
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<CapturedStreams> streams{std::in_place};
    // A new mixer and handler for each case keep one format's resampling state out of the next
    // case.
    auto mixer = test::makeStdoutMixer();
    mixer->setSystemOnly(true);
    SystemAudioHandler handler(mixer, drops_);
    // Both deliveries go through one handler, so the second also shows that the first left nothing
    // behind that changes the result.
    for (size_t offset : {0, 1}) {
      OwnedSample owned(c.format, c.floats, offset);
      handler.didOutputSampleBuffer(owned.sample, StreamOutputType::audio);
    }
    auto out = take(streams);
    auto expected = c.expected;
    // The source is c.expected and not the copy, because a vector may not insert a range of its
    // own elements.
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(int16Samples(out.pcm), expected) << "aligned, then misaligned";
  }
}

// One way to make a good sample unusable. spoil may change the format, the sample or both, and the
// test puts the changed format back into the sample.
struct DroppedCase {
  const char* name;
  StreamOutputType type;
  void (*spoil)(AudioStreamBasicDescription& format, MediaSample& sample);
};

TEST_F(SystemAudioHandlerTest, UnusableSamplesAreDroppedSilentlyAndNotCounted) {
  const DroppedCase cases[] = {
      {"screen output", StreamOutputType::screen, [](auto&, auto&) {}},
      {"invalid sample", StreamOutputType::audio, [](auto&, auto& s) { s.isValid = false; }},
      {"no stream format", StreamOutputType::audio,
       [](auto&, auto& s) { s.streamDescription.reset(); }},
      {"no data buffer", StreamOutputType::audio, [](auto&, auto& s) { s.hasDataBuffer = false; }},
      {"16-bit integer", StreamOutputType::audio,
       [](auto& f, auto&) {
         // The sizes agree with 16-bit stereo, two channels of two bytes, so it is the sample type
         // that rules this format out and not a contradiction in it.
         f.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
         f.mBitsPerChannel = 16;
         f.mBytesPerFrame = 4;
       }},
      {"64-bit float", StreamOutputType::audio,
       [](auto& f, auto&) {
         // Two channels of eight bytes keep this format consistent as well.
         f.mBitsPerChannel = 64;
         f.mBytesPerFrame = 16;
       }},
      {"32 bits without the float flag", StreamOutputType::audio,
       [](auto& f, auto&) { f.mFormatFlags = kAudioFormatFlagIsSignedInteger; }},
      {"zero bytes per frame", StreamOutputType::audio,
       [](auto& f, auto&) { f.mBytesPerFrame = 0; }},
      {"failed data pointer", StreamOutputType::audio,
       [](auto&, auto& s) { s.dataPointerStatus = -12701; }},
      {"null data pointer", StreamOutputType::audio, [](auto&, auto& s) { s.data = nullptr; }},
  };
  // With verbose lines on, a sample that was decoded by mistake would show up as text even if it
  // gave no PCM.
  VERBOSE_AUDIO = true;
  for (const auto& c : cases) {
    OwnedSample owned(interleavedFloat(16000.0, 2), {0.5f, 0.5f});
    auto format = *owned.sample.streamDescription;
    c.spoil(format, owned.sample);
    // Assigning to an empty optional would fill it again and undo the case that removes the
    // format, so the format goes back only where one is left.
    if (owned.sample.streamDescription) owned.sample.streamDescription = format;
    deliver(owned.sample, c.type);
  }
  // This reads the running capture without ending it, so that the good sample below can still be
  // delivered into it.
  size_t bytesAfterDropped = streams_->stdoutBytes().size() + streams_->stderrText().size();
  OwnedSample good(interleavedFloat(16000.0, 2), {0.5f, 0.5f});
  deliver(good.sample);
  auto out = output();

  EXPECT_EQ(bytesAfterDropped, 0u);
  // The good sample gives a format line, a raw line and a line after resampling. It is numbered 1
  // and still brings the format line, so the dropped samples used up neither.
  ASSERT_EQ(out.lines.size(), 3u);
  EXPECT_NE(out.lines[0].find("sys_format "), std::string::npos);
  EXPECT_NE(out.lines[1].find("sys_buf#1 "), std::string::npos);
}

TEST_F(SystemAudioHandlerTest, VideoNoopHandlerIgnoresEverything) {
  VideoNoopHandler video;
  // The vector is spelled out because a braced list of one float could also be meant for a
  // ByteLength.
  OwnedSample owned(interleavedFloat(16000.0, 1), std::vector<float>{0.5f});
  video.didOutputSampleBuffer(owned.sample, StreamOutputType::audio);
  video.didOutputSampleBuffer(owned.sample, StreamOutputType::screen);
  auto out = output();
  EXPECT_EQ(out.lines.size(), 0u);
  EXPECT_EQ(out.pcm, "");
}

// A format and a byte count with the line they should produce; the contents do not matter, so the
// samples are silent.
struct FormatLineCase {
  AudioStreamBasicDescription format;
  size_t totalLength;
  std::string msg;
};

TEST_F(SystemAudioHandlerTest, FormatLineDescribesTheFirstDecodedSample) {
  auto shortPlanar = planarFloat(16000.0, 2);
  shortPlanar.mBytesPerFrame = 2;
  // The frame count is the total over bytes per frame, and for planar data also over the channels:
  // 8192 / 8 and 8192 / 4 / 2 are both 1024. Zero planar channels divide as one, so 40 bytes give
  // 10 frames, and 10 bytes in frames of 3 round down to 3. In 0xFFFFFFDF only the 0x20 bit is
  // clear, so the sample counts as interleaved.
  const FormatLineCase cases[] = {
      {interleavedFloat(48000.0, 2), 8192,
       "sys_format rate=48000.0 channels=2 bitsPerChannel=32 bytesPerFrame=8 bytesPerPacket=8 "
       "framesPerPacket=1 flags=0x9(Float|Packed) totalLength=8192 frameCount=1024 "
       "isNonInterleaved=false"},
      {planarFloat(48000.0, 2), 8192,
       "sys_format rate=48000.0 channels=2 bitsPerChannel=32 bytesPerFrame=4 bytesPerPacket=4 "
       "framesPerPacket=1 flags=0x29(Float|Packed|NonInterleaved) totalLength=8192 "
       "frameCount=1024 isNonInterleaved=true"},
      {planarFloat(44100.0, 0), 40,
       "sys_format rate=44100.0 channels=0 bitsPerChannel=32 bytesPerFrame=4 bytesPerPacket=4 "
       "framesPerPacket=1 flags=0x29(Float|Packed|NonInterleaved) totalLength=40 frameCount=10 "
       "isNonInterleaved=true"},
      {{22050.25, 0, 0xFFFFFFDF, 0, 0, 3, 1, 32},
       10,
       "sys_format rate=22050.25 channels=1 bitsPerChannel=32 bytesPerFrame=3 bytesPerPacket=0 "
       "framesPerPacket=0 flags=0xffffffdf(Float|BigEndian|SignedInt|Packed|AlignedHigh|"
       "NonMixable) totalLength=10 frameCount=3 isNonInterleaved=false"},
      {shortPlanar, 16,
       "sys_format rate=16000.0 channels=2 bitsPerChannel=32 bytesPerFrame=2 bytesPerPacket=4 "
       "framesPerPacket=1 flags=0x29(Float|Packed|NonInterleaved) totalLength=16 frameCount=4 "
       "isNonInterleaved=true"},
  };
  streams_.reset();  // each case captures on its own
  for (const auto& c : cases) {
    std::optional<CapturedStreams> streams{std::in_place};
    SystemAudioHandler handler(mixer_, drops_);
    OwnedSample owned(c.format, ByteLength{c.totalLength});
    handler.didOutputSampleBuffer(owned.sample, StreamOutputType::audio);
    // The repeated delivery must add no second line; a new handler in the next case prints its own
    // again.
    handler.didOutputSampleBuffer(owned.sample, StreamOutputType::audio);
    EXPECT_EQ(take(streams).lines, std::vector<std::string>{debugLine(c.msg)});
  }
}

TEST_F(SystemAudioHandlerTest, VerboseLinesCoverOnlyTheFirstFiveDecodedSamples) {
  VERBOSE_AUDIO = true;
  OwnedSample three(interleavedFloat(16000.0, 1), {0.5f, -0.5f, 0.5f});
  // Two bytes are less than one float, yet the sample counts as decoded and takes number 2 with
  // nothing in it.
  OwnedSample tiny(interleavedFloat(16000.0, 1), ByteLength{2});
  OwnedSample ten(planarFloat(16000.0, 2),
                  {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f, 0.8f, 0.9f, 1.0f});
  // Without channels the raw line still sees both floats, but no frame can be formed from them and
  // n is 0.
  OwnedSample noChannels(planarFloat(16000.0, 0), {0.5f, 0.5f});
  deliver(three.sample);
  deliver(tiny.sample);
  deliver(ten.sample);
  deliver(noChannels.sample);
  deliver(three.sample);
  // This is the sixth decoded sample, past the last one that gets verbose lines.
  deliver(three.sample);

  // The raw lines describe the floats before mixing down, the postResample lines the mono result.
  // For the ten floats the planes 0.1 to 0.5 and 0.6 to 1.0 average to 0.35 up to 0.75, which
  // takes the rms from 0.6205 to 0.5679. The list stops at eight values, and the change to planar
  // brings no second format line.
  std::vector<std::string> expected = {
      debugLine("sys_format rate=16000.0 channels=1 bitsPerChannel=32 bytesPerFrame=4 "
                "bytesPerPacket=4 framesPerPacket=1 flags=0x9(Float|Packed) totalLength=12 "
                "frameCount=3 isNonInterleaved=false"),
      debugLine(
          R"(sys_buf#1 rawFloats=3 rawRms=0.5000 first8=[\"0.5000\", \"-0.5000\", \"0.5000\"])"),
      debugLine("sys_buf#1 postResample n=3 rms=0.5000"),
      debugLine("sys_buf#2 rawFloats=0 rawRms=0.0000 first8=[]"),
      debugLine("sys_buf#2 postResample n=0 rms=0.0000"),
      debugLine(
          R"(sys_buf#3 rawFloats=10 rawRms=0.6205 first8=[\"0.1000\", \"0.2000\", \"0.3000\", \"0.4000\", \"0.5000\", \"0.6000\", \"0.7000\", \"0.8000\"])"),
      debugLine("sys_buf#3 postResample n=5 rms=0.5679"),
      debugLine(R"(sys_buf#4 rawFloats=2 rawRms=0.5000 first8=[\"0.5000\", \"0.5000\"])"),
      debugLine("sys_buf#4 postResample n=0 rms=0.0000"),
      debugLine(
          R"(sys_buf#5 rawFloats=3 rawRms=0.5000 first8=[\"0.5000\", \"-0.5000\", \"0.5000\"])"),
      debugLine("sys_buf#5 postResample n=3 rms=0.5000"),
  };
  EXPECT_EQ(output().lines, expected);
}

TEST_F(SystemAudioHandlerTest, LostFramesAreCountedAsDroppedSystemSamples) {
  OwnedSample lost(interleavedFloat(48000.0, 2), std::vector<float>(1920, 0.1f));
  lost.sample.lostFrames = 9600;
  deliver(lost.sample);
  // A sample with no data at all still reports its lost frames.
  OwnedSample noData(interleavedFloat(44100.0, 2), ByteLength{0});
  noData.sample.lostFrames = 441;
  noData.sample.data = nullptr;
  deliver(noData.sample);
  auto out = output();

  // Losses are converted from the stream's rate to 16 kHz: 9600 frames at 48 kHz are 3200 samples,
  // and 441 at 44.1 kHz are 160.
  EXPECT_EQ(drops_.total(DropSource::system), 3200 + 160);
  EXPECT_EQ(drops_.total(DropSource::mic), 0);
  // The 1920 floats are 960 stereo frames, which make 320 samples of two bytes.
  EXPECT_EQ(out.pcm.size(), 2u * 320) << "the lost frames are counted, not invented";
}

// The default conversion of both layouts at the stream's own 48 kHz stereo.
class SystemAudioBandLimitedTest : public SystemAudioHandlerTest {
 protected:
  // The base class has by now built handler_ under the linear setting. This changes the setting
  // before the next member is built, so the second handler gets the band-limited conversion while
  // sharing the mixer and the drop counters.
  test::ResamplerSetting bandLimited_{ResamplerKind::bandLimited};
  SystemAudioHandler bandLimitedHandler_{mixer_, drops_};

  // One second of the tone in 20 ms samples, as 16 kHz floats.
  std::vector<float> through(double freq, bool planar) {
    // An earlier call has ended the capture through output(), so a repeated one needs a new
    // capture before it delivers.
    if (!streams_) streams_.emplace();
    auto tone = test::sine(freq, 0.5, 48000.0, 48000);
    for (size_t at = 0; at < tone.size(); at += 960) {
      std::vector<float> floats;
      // Both channels carry the same tone, so averaging them gives it back unchanged. Planar data
      // holds the whole 960-sample block twice, interleaved data each value twice in a row.
      for (size_t c = 0; c < 2 && planar; ++c)
        floats.insert(floats.end(), tone.begin() + at, tone.begin() + at + 960);
      for (size_t k = 0; k < 960 && !planar; ++k) floats.insert(floats.end(), 2, tone[at + k]);
      OwnedSample owned(planar ? planarFloat(48000.0, 2) : interleavedFloat(48000.0, 2), floats);
      bandLimitedHandler_.didOutputSampleBuffer(owned.sample, StreamOutputType::audio);
    }
    auto samples = int16Samples(output().pcm);
    std::vector<float> out(samples.begin(), samples.end());
    // This undoes the scaling to 16 bits, so amplitudes compare directly with the 0.5 that went
    // in.
    for (float& v : out) v /= 32767.0f;
    return out;
  }
};

TEST_F(SystemAudioBandLimitedTest, KeepsTheSpeechBandAndRemovesWhatLiesAboveInEitherLayout) {
  for (bool planar : {false, true}) {
    SCOPED_TRACE(planar ? "planar" : "interleaved");
    auto speech = through(1000.0, planar);
    // Without the restart, the end of one tone would still be in the filter when the next begins.
    bandLimitedHandler_.restart();
    auto above = through(12000.0, planar);
    bandLimitedHandler_.restart();
    // The lengths come first because fitTone returns zeros for too short a signal, and an rms of
    // zero would pass the check below.
    ASSERT_EQ(speech.size(), 16000u);
    ASSERT_EQ(above.size(), 16000u);
    // The first 1600 samples, 0.1 s, are skipped so that the filter's start does not count.
    EXPECT_NEAR(test::fitTone(speech, 1000.0, 16000.0, 1600).amplitude, 0.5, 0.01);
    // At 16 kHz a 12 kHz tone would fold down to 4 kHz, so the check uses the rms of everything,
    // which does not depend on the fitted frequency. The bound is 80 dB below the input's
    // amplitude of 0.5.
    EXPECT_LT(test::fitTone(above, 1000.0, 16000.0, 1600).rms, 0.5e-4);
  }
}

TEST_F(SystemAudioBandLimitedTest, RestartLeavesNothingOfThePreviousStream) {
  through(1000.0, false);
  bandLimitedHandler_.restart();
  OwnedSample silence(interleavedFloat(48000.0, 2), std::vector<float>(1920, 0.0f));
  // The call to through ended the capture, and the silence needs one of its own.
  streams_.emplace();
  bandLimitedHandler_.didOutputSampleBuffer(silence.sample, StreamOutputType::audio);
  auto samples = int16Samples(output().pcm);
  // Exact zeros are required: any part of the tone left in the filter would show in the first
  // samples.
  EXPECT_EQ(samples, std::vector<int16_t>(320, 0));
}

}  // namespace
}  // namespace mivex
