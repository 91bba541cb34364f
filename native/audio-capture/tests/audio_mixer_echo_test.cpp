// The mixer with the echo canceller: what is cleaned (the microphone's share of
// the mix and its levels) and what is not (mic.wav).

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "core/audio_mixer.h"
#include "core/globals.h"
#include "core/sample_conversion.h"
#include "support/captured_streams.h"
#include "support/stdout_mixer.h"

namespace mivex {
namespace {

namespace fs = std::filesystem;

constexpr size_t kRate = 16000;
constexpr size_t kBlock = 320;
constexpr size_t kEchoDelay = 100 * kRate / 1000;

SampleBlock recordedSpeech(size_t samples) {
  SampleBlock out;
  for (const char* clip : {"0870", "0880"}) {
    std::ifstream file(std::string("/usr/share/pocketsphinx/test/data/librivox/"
                                   "sense_and_sensibility_01_austen_64kb-") +
                           clip + ".wav",
                       std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(file)), {});
    EXPECT_GT(bytes.size(), 44u) << clip;
    for (int16_t v : test::int16Samples(bytes.size() > 44 ? bytes.substr(44) : "")) {
      out.push_back(static_cast<float>(v) / 32768.0f);
    }
  }
  out.resize(samples, 0.0f);
  return out;
}

// The levels lines' mic values, in order.
std::vector<double> micLevels(const std::vector<std::string>& lines) {
  std::vector<double> levels;
  const std::string key = "\"type\":\"levels\",\"mic\":";
  for (const std::string& line : lines) {
    size_t at = line.find(key);
    if (at != std::string::npos) levels.push_back(std::stod(line.substr(at + key.size())));
  }
  return levels;
}

double rms(const SampleBlock& s, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
  return std::sqrt(sum / double(to - from));
}

class AudioMixerEchoTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("mivex-mixer-echo-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    system_ = recordedSpeech(8 * kRate);
    mic_.assign(system_.size(), 0.0f);
    for (size_t i = kEchoDelay; i < mic_.size(); ++i) mic_[i] = 0.5f * system_[i - kEchoDelay];
  }
  void TearDown() override {
    VERBOSE_AUDIO = false;
    fs::remove_all(dir_);
  }

  // Both sources in 20 ms blocks, the system's first as the capture threads do.
  test::CapturedOutput play(bool echoCancel, bool micOnly = false) {
    test::CapturedStreams streams;
    auto owned = test::makeStdoutMixer();
    AudioMixer& mixer = *owned;
    mixer.setMicOnly(micOnly);
    mixer.setEchoCancel(echoCancel);
    EXPECT_TRUE(mixer.startRecording(dir_.string()));
    for (size_t i = 0; i + kBlock <= mic_.size(); i += kBlock) {
      mixer.pushSystem(SampleBlock(system_.begin() + i, system_.begin() + i + kBlock));
      mixer.pushMic(SampleBlock(mic_.begin() + i, mic_.begin() + i + kBlock));
    }
    mixer.stopRecording();
    return {streams.stdoutBytes(), streams.stderrLines()};
  }

  std::vector<int16_t> wav(const char* name) {
    std::ifstream in(dir_ / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    return test::int16Samples(bytes.size() > 44 ? bytes.substr(44) : "");
  }

  fs::path dir_;
  SampleBlock system_;
  SampleBlock mic_;
};

TEST_P(AudioMixerEchoTest, CleansTheMixedMicrophoneAndItsLevelsButNotMicWav) {
  const bool echoCancel = GetParam();
  VERBOSE_AUDIO = true;
  test::CapturedOutput out = play(echoCancel);

  std::vector<double> levels = micLevels(out.lines);
  ASSERT_EQ(levels.size(), 8u);
  for (size_t second = 3; second < levels.size(); ++second) {
    SCOPED_TRACE(second);
    const double raw = rms(mic_, second * kRate, (second + 1) * kRate);
    if (echoCancel) {
      EXPECT_LT(levels[second], raw / 30.0);  // about 30 dB down
    } else {
      EXPECT_NEAR(levels[second], raw, 1e-4);
    }
  }

  // Whether cleaned or not, the stream's microphone share is what its levels say:
  // the mix less the system audio.
  // System audio reaches the mix once the system queue holds its target, so the mix
  // carries it a fixed lag later: the lag that leaves the least behind.
  std::vector<int16_t> pcm = test::int16Samples(out.pcm);
  ASSERT_EQ(pcm.size(), mic_.size());
  auto shareRms = [&](size_t lag) {
    double shareSq = 0.0;
    for (size_t i = 7 * kRate; i < 8 * kRate; ++i) {
      double share = pcm[i] / 32767.0 - system_[i - lag];
      shareSq += share * share;
    }
    return std::sqrt(shareSq / kRate);
  };
  double least = shareRms(0);
  for (size_t lag = 1; lag < kRate / 4; ++lag) least = std::min(least, shareRms(lag));
  EXPECT_NEAR(least, levels[7], 2e-4);

  std::vector<int16_t> recorded = wav("mic.wav");
  ASSERT_EQ(recorded.size(), mic_.size());
  for (size_t i = 0; i < mic_.size(); ++i) ASSERT_EQ(recorded[i], toInt16Sample(mic_[i])) << i;

  bool echoFields = false;
  for (const std::string& line : out.lines) {
    echoFields |= line.find(" echoDelayMs=") != std::string::npos &&
                  line.find(" echoErleDb=") != std::string::npos;
  }
  EXPECT_EQ(echoFields, echoCancel);
}

// Microphone-only mode: the system audio is the canceller's reference and system.wav's,
// never part of the stream, which is the cleaned microphone alone; without the
// canceller the stream is the raw microphone.
TEST_P(AudioMixerEchoTest, MicOnlyStreamIsTheCleanedMicrophoneAlone) {
  const bool echoCancel = GetParam();
  test::CapturedOutput out = play(echoCancel, true);
  std::vector<int16_t> pcm = test::int16Samples(out.pcm);
  ASSERT_EQ(pcm.size(), mic_.size());
  SampleBlock stream(pcm.size());
  for (size_t i = 0; i < pcm.size(); ++i) stream[i] = pcm[i] / 32767.0f;
  for (size_t second = 3; second < 8; ++second) {
    SCOPED_TRACE(second);
    const double raw = rms(mic_, second * kRate, (second + 1) * kRate);
    const double heard = rms(stream, second * kRate, (second + 1) * kRate);
    if (echoCancel) {
      EXPECT_LT(heard, raw / 30.0);
    } else {
      EXPECT_NEAR(heard, raw, 1e-4) << "nothing mixed in, nothing taken out";
    }
  }
  EXPECT_EQ(wav("mic.wav").size(), mic_.size());
  std::vector<int16_t> system = wav("system.wav");
  ASSERT_EQ(system.size(), system_.size());
  for (size_t i = 0; i < system.size(); ++i) ASSERT_EQ(system[i], toInt16Sample(system_[i])) << i;
}

INSTANTIATE_TEST_SUITE_P(EchoCancel, AudioMixerEchoTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "on" : "off"; });

}  // namespace
}  // namespace mivex
