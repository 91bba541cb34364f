#include "core/audio_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>

#include "core/globals.h"
#include "core/number_format.h"
#include "core/std_streams.h"
#include "support/captured_streams.h"
#include "support/stdout_pcm.h"

namespace mivex {
namespace {

namespace fs = std::filesystem;

struct Output {
  std::vector<int16_t> pcm;
  std::vector<std::string> lines;
};

std::string debugLine(const std::string& msg) {
  return "{\"type\":\"debug\",\"msg\":\"" + msg + "\"}";
}

class AudioMixerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("mivex-mixer-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    VERBOSE_AUDIO = false;
    fs::remove_all(dir_);
  }

  // Runs fn with both streams captured; asserts come after, with the streams back.
  template <class Fn>
  Output run(Fn&& fn) {
    test::CapturedStreams streams;
    fn();
    return {test::int16Samples(streams.stdoutBytes()), streams.stderrLines()};
  }

  // Samples of a WAV file written by a closed recording; checks the header sizes.
  std::vector<int16_t> wavSamples(const std::string& name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    EXPECT_GE(bytes.size(), 44u) << name;
    if (bytes.size() < 44) return {};
    uint32_t dataBytes = 0;
    for (int i = 0; i < 4; ++i)
      dataBytes |= static_cast<uint32_t>(static_cast<uint8_t>(bytes[40 + i])) << (8 * i);
    EXPECT_EQ(dataBytes, bytes.size() - 44) << name;
    return test::int16Samples(bytes.substr(44));
  }

  test::StdoutPcm pcm_;
  AudioMixer mixer_{pcm_};
  fs::path dir_;
};

TEST_F(AudioMixerTest, EmptyBlocksWriteNothingAndCountNothing) {
  VERBOSE_AUDIO = true;
  Output out = run([&] {
    mixer_.pushMic({});
    mixer_.pushSystem({});
    mixer_.setSystemOnly(true);
    mixer_.pushSystem({});
  });
  EXPECT_TRUE(out.pcm.empty());
  EXPECT_TRUE(out.lines.empty());
  mixer_.setSystemOnly(false);
  out = run([&] { mixer_.pushMic({0.0f}); });
  ASSERT_EQ(out.lines.size(), 1u);
  EXPECT_NE(out.lines[0].find("\"mix#1 micN=1 "), std::string::npos) << out.lines[0];
}

TEST_F(AudioMixerTest, MixesQueuedSystemIntoMicAndKeepsTheRest) {
  VERBOSE_AUDIO = true;
  Output out = run([&] {
    mixer_.pushSystem({0.25f, 0.25f, 0.25f});
    mixer_.pushMic({0.5f, 0.5f});
    mixer_.pushMic({0.0f, 0.0f});
  });
  EXPECT_EQ(out.pcm, (std::vector<int16_t>{24575, 24575, 8191, 0}));
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{
                debugLine("mix#1 micN=2 sysAvail=2 micRms=0.5000 sysRms=0.2500 clipped=0 "
                          "maxAbsMixed=0.7500"),
                debugLine("mix#2 micN=2 sysAvail=1 micRms=0.0000 sysRms=0.2500 clipped=0 "
                          "maxAbsMixed=0.2500")}));
}

TEST_F(AudioMixerTest, ClipsAndCountsSumsBeyondFullScale) {
  VERBOSE_AUDIO = true;
  Output out = run([&] {
    mixer_.pushSystem({0.5f});
    mixer_.pushMic({0.8f, -1.0f, -1.5f, 0.25f});
    mixer_.pushMic({std::nanf(""), 0.0f});
  });
  EXPECT_EQ(out.pcm, (std::vector<int16_t>{32767, -32767, -32767, 8191, 32767, 0}));
  ASSERT_EQ(out.lines.size(), 2u);
  EXPECT_NE(out.lines[0].find("sysAvail=1 "), std::string::npos);
  EXPECT_NE(out.lines[0].find(" clipped=2 maxAbsMixed=1.5000\""), std::string::npos);
  EXPECT_NE(out.lines[1].find(" clipped=0 maxAbsMixed=0.0000\""), std::string::npos);
}

// The mixed stream must convert exactly as the shared 16-bit rule does, on
// edge values and on a sweep over the whole float range.
TEST_F(AudioMixerTest, OutputMatchesTheSixteenBitRule) {
  const float inf = std::numeric_limits<float>::infinity();
  SampleBlock mic = {1.0f,
                     -1.0f,
                     2.0f,
                     -2.0f,
                     inf,
                     -inf,
                     std::nanf(""),
                     -std::nanf(""),
                     0.0f,
                     -0.0f,
                     0.5f,
                     -0.5f,
                     0.75f,
                     std::nextafter(1.0f, 0.0f),
                     std::nextafter(-1.0f, 0.0f),
                     1e-38f,
                     -1e-45f};
  for (uint64_t bits = 0; bits <= 0xFFFFFFFFu; bits += 65537) {
    auto b = static_cast<uint32_t>(bits);
    float v;
    std::memcpy(&v, &b, sizeof v);
    mic.push_back(v);
  }
  Output out = run([&] { mixer_.pushMic(mic); });
  ASSERT_EQ(out.pcm.size(), mic.size());
  for (size_t i = 0; i < mic.size(); ++i) {
    ASSERT_EQ(out.pcm[i], toInt16Sample(mic[i])) << i << ": " << mic[i];
  }
}

// Long blocks with edge values anywhere: output, clip count and maximum as
// the sample-by-sample rule gives them, with the queue covering part of the block.
TEST_F(AudioMixerTest, LongBlocksMixAsSampleBySample) {
  VERBOSE_AUDIO = true;
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<std::vector<float>> edgeSets = {
      {1.0f, -1.0f, 0.7f, -0.7f, inf, -inf, std::nanf(""), 1.5f, -0.0f},
      {1.0f, -1.0f, 1.25f, -1.75f, std::nanf(""), -0.0f, 0.5f}};
  for (const auto& edges : edgeSets) {
    AudioMixer mixer(pcm_);
    std::mt19937 gen(11);
    std::uniform_real_distribution<float> dist(-0.9f, 0.9f);
    SampleBlock mic(1003);
    SampleBlock sys(517);
    for (float& v : mic) v = dist(gen);
    for (float& v : sys) v = dist(gen);
    for (size_t i = 0; i < mic.size(); i += 7) mic[i] = edges[i % edges.size()];
    for (size_t i = 3; i < sys.size(); i += 5) sys[i] = edges[i % edges.size()];
    std::vector<int16_t> want;
    int64_t clipped = 0;
    float maxAbs = 0.0f;
    for (size_t j = 0; j < mic.size(); ++j) {
      float m = mic[j] + (j < sys.size() ? sys[j] : 0.0f);
      float mag = std::fabs(m);
      clipped += mag > 1.0f;
      if (mag > maxAbs) maxAbs = mag;
      want.push_back(toInt16Sample(m));
    }
    Output out = run([&] {
      mixer.pushSystem(sys);
      mixer.pushMic(mic);
    });
    EXPECT_EQ(out.pcm, want);
    ASSERT_EQ(out.lines.size(), 1u);
    EXPECT_NE(out.lines[0].find(" clipped=" + std::to_string(clipped) +
                                " maxAbsMixed=" + formatFixed(maxAbs, 4) + "\""),
              std::string::npos)
        << out.lines[0];
  }
}

TEST_F(AudioMixerTest, SystemQueueKeepsTheNewest8000) {
  struct Case {
    int pushed;
    float firstMixed;
  };
  for (Case c : {Case{10000, 2000.0f}, Case{8000, 0.0f}, Case{7999, 0.0f}}) {
    AudioMixer mixer(pcm_);
    SampleBlock sys(static_cast<size_t>(c.pushed));
    for (int i = 0; i < c.pushed; ++i)
      sys[static_cast<size_t>(i)] = static_cast<float>(i) / 32767.0f;
    Output out = run([&] {
      mixer.pushSystem(sys);
      mixer.pushMic(SampleBlock(9000, 0.0f));
    });
    ASSERT_EQ(out.pcm.size(), 9000u);
    int available = std::min(c.pushed, 8000);
    EXPECT_EQ(out.pcm[0], static_cast<int16_t>(c.firstMixed)) << c.pushed;
    EXPECT_NE(out.pcm[static_cast<size_t>(available - 1)], 0) << c.pushed;
    EXPECT_EQ(out.pcm[static_cast<size_t>(available)], 0) << c.pushed;
  }
}

TEST_F(AudioMixerTest, ClearQueuesDropsPendingSystemAudio) {
  Output out = run([&] {
    mixer_.pushSystem({0.5f, 0.5f});
    mixer_.clearQueues();
    mixer_.pushMic({0.25f, 0.25f});
  });
  EXPECT_EQ(out.pcm, (std::vector<int16_t>{8191, 8191}));
}

TEST_F(AudioMixerTest, LevelsLineAfterTheFirstPushReachingOneSecond) {
  Output out = run([&] {
    for (int push = 1; push <= 32; ++push) {
      if (push <= 16) mixer_.pushSystem(SampleBlock(512, 0.25f));
      mixer_.pushMic(SampleBlock(1024, 0.5f));
      if (push == 15) writeStderr("after15\n");
      if (push == 16) writeStderr("after16\n");
    }
  });
  // Window 1: 16 384 mic samples at 0.5; 8192 system samples at 0.25 were mixed.
  // Window 2 starts empty: mic only.
  EXPECT_EQ(out.lines, (std::vector<std::string>{
                           "after15", "{\"type\":\"levels\",\"mic\":0.50000,\"system\":0.25000}",
                           "after16", "{\"type\":\"levels\",\"mic\":0.50000,\"system\":0.00000}"}));
}

TEST_F(AudioMixerTest, DebugLinesForFirstFiveAndEveryFiftiethPush) {
  VERBOSE_AUDIO = true;
  Output out = run([&] {
    for (int push = 0; push < 150; ++push) mixer_.pushMic({0.0f});
  });
  std::vector<std::string> numbers;
  for (const std::string& line : out.lines) {
    size_t at = line.find("mix#");
    ASSERT_NE(at, std::string::npos) << line;
    numbers.push_back(line.substr(at + 4, line.find(' ', at) - at - 4));
  }
  EXPECT_EQ(numbers, (std::vector<std::string>{"1", "2", "3", "4", "5", "50", "100", "150"}));
}

TEST_F(AudioMixerTest, NoDebugLinesWhenNotVerbose) {
  Output out = run([&] { mixer_.pushMic({0.5f}); });
  EXPECT_TRUE(out.lines.empty());
}

TEST_F(AudioMixerTest, SystemOnlyWritesSystemBlocksStraightAndRecordsThem) {
  VERBOSE_AUDIO = true;
  ASSERT_TRUE(mixer_.startRecording(dir_.string()));
  mixer_.setSystemOnly(true);
  Output out = run([&] {
    mixer_.pushSystem({0.5f, -0.5f, 2.0f});
    mixer_.pushSystem(SampleBlock(20000, 0.0f));
  });
  mixer_.stopRecording();
  ASSERT_EQ(out.pcm.size(), 20003u);
  EXPECT_EQ(std::vector<int16_t>(out.pcm.begin(), out.pcm.begin() + 3),
            (std::vector<int16_t>{16383, -16383, 32767}));
  EXPECT_TRUE(out.lines.empty());
  EXPECT_EQ(wavSamples("system.wav"), out.pcm);
  EXPECT_TRUE(wavSamples("mic.wav").empty());
  // Nothing was queued for the microphone.
  mixer_.setSystemOnly(false);
  out = run([&] { mixer_.pushMic({0.0f}); });
  EXPECT_EQ(out.pcm, (std::vector<int16_t>{0}));
}

TEST_F(AudioMixerTest, RecordsRawMicAndEverySystemSample) {
  ASSERT_TRUE(mixer_.startRecording(dir_.string()));
  run([&] {
    mixer_.pushSystem(SampleBlock(10000, 0.25f));
    mixer_.pushMic({0.5f, 0.5f});
  });
  mixer_.stopRecording();
  run([&] { mixer_.pushMic({0.5f}); });  // after stop: not recorded
  EXPECT_EQ(wavSamples("mic.wav"), (std::vector<int16_t>{16383, 16383}));
  EXPECT_EQ(wavSamples("system.wav"), std::vector<int16_t>(10000, 8191));
}

TEST_F(AudioMixerTest, RecordingPathsJoinWithOneSlash) {
  for (std::string dir : {dir_.string(), dir_.string() + "/", dir_.string() + "//"}) {
    auto paths = mixer_.startRecording(dir);
    ASSERT_TRUE(paths) << dir;
    EXPECT_EQ(paths->mic, dir_.string() + "/mic.wav");
    EXPECT_EQ(paths->system, dir_.string() + "/system.wav");
    mixer_.stopRecording();
  }
}

TEST_F(AudioMixerTest, FailedRecordingOpensNothing) {
  Output out = run([&] { EXPECT_FALSE(mixer_.startRecording((dir_ / "missing").string())); });
  EXPECT_EQ(out.lines,
            (std::vector<std::string>{"{\"type\":\"warn\",\"msg\":\"wav_open_failed path=" +
                                      (dir_ / "missing" / "mic.wav").string() + "\"}"}));
  // system.wav cannot be opened: mic.wav is not made either.
  fs::create_directory(dir_ / "system.wav");
  out = run([&] {
    EXPECT_FALSE(mixer_.startRecording(dir_.string()));
    mixer_.pushMic({0.5f});
  });
  EXPECT_EQ(out.lines.size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "mic.wav"));
  EXPECT_FALSE(fs::exists(dir_ / "mic.wav.partial"));
}

TEST_F(AudioMixerTest, StopWithoutRecordingDoesNothing) {
  Output out = run([&] {
    mixer_.stopRecording();
    mixer_.stopRecording();
  });
  EXPECT_TRUE(out.lines.empty());
}

TEST_F(AudioMixerTest, SecondStartFinishesTheFirstRecording) {
  fs::create_directory(dir_ / "a");
  ASSERT_TRUE(mixer_.startRecording((dir_ / "a").string()));
  run([&] { mixer_.pushMic({0.5f, 0.5f, 0.5f}); });
  // Same files again: the old writers must not rewrite their headers over the new files.
  ASSERT_TRUE(mixer_.startRecording(dir_.string()));
  ASSERT_TRUE(mixer_.startRecording(dir_.string()));
  run([&] { mixer_.pushMic({0.25f}); });
  mixer_.stopRecording();
  EXPECT_EQ(wavSamples("a/mic.wav"), (std::vector<int16_t>{16383, 16383, 16383}));
  EXPECT_EQ(wavSamples("mic.wav"), (std::vector<int16_t>{8191}));
}

}  // namespace
}  // namespace mivex
