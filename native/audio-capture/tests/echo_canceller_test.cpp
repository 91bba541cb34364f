#include "core/echo_canceller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace mivex {
namespace {

constexpr size_t kRate = EchoCanceller::kSampleRate;
constexpr size_t kFrame = EchoCanceller::kFrameSamples;
constexpr size_t kLag = EchoCanceller::kLagSamples;

// Recorded speech, 16 kHz mono 16-bit, clips one after another to the given length.
std::vector<float> speech(size_t samples, std::initializer_list<const char*> clips) {
  std::vector<float> out;
  while (out.size() < samples) {
    for (const char* clip : clips) {
      std::ifstream file(std::string("/usr/share/pocketsphinx/test/data/librivox/"
                                     "sense_and_sensibility_01_austen_64kb-") +
                             clip + ".wav",
                         std::ios::binary);
      std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
      EXPECT_GT(bytes.size(), 44u) << clip;
      for (size_t k = 44; k + 1 < bytes.size(); k += 2) {
        auto v = static_cast<int16_t>(static_cast<uint8_t>(bytes[k]) |
                                      (static_cast<uint8_t>(bytes[k + 1]) << 8));
        out.push_back(static_cast<float>(v) / 32768.0f);
      }
      if (bytes.size() <= 44) return std::vector<float>(samples, 0.0f);
    }
  }
  out.resize(samples);
  return out;
}

std::vector<float> farEnd(size_t samples) {
  return speech(samples, {"0870", "0880", "0890"});
}
std::vector<float> nearEnd(size_t samples) {
  return speech(samples, {"0920", "0930"});
}

// Noise in bursts of about 0.2 s.
std::vector<float> bursts(size_t samples) {
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<float> out(samples);
  for (size_t i = 0; i < samples; ++i) out[i] = (i / 3000) % 2 ? noise(random) : 0.0f;
  return out;
}

// The reference as the microphone hears it through the room.
std::vector<float> echoOf(const std::vector<float>& reference, size_t delaySamples, float gain) {
  std::vector<float> echo(reference.size(), 0.0f);
  for (size_t i = delaySamples; i < reference.size(); ++i) {
    echo[i] = gain * reference[i - delaySamples];
  }
  return echo;
}

double energy(const std::vector<float>& s, size_t from, size_t to) {
  double sum = 0.0;
  for (size_t i = from; i < to && i < s.size(); ++i) sum += double(s[i]) * s[i];
  return sum;
}

double db(double ratio) {
  return 10.0 * std::log10(ratio);
}

// Runs reference and microphone through the canceller in blocks of the given sizes,
// taking turns as two capture streams would; returns the cleaned microphone.
std::vector<float> run(EchoCanceller& canceller, const std::vector<float>& reference,
                       const std::vector<float>& mic, size_t refBlock, size_t micBlock) {
  std::vector<float> out(mic.size());
  size_t r = 0;
  size_t m = 0;
  while (m < mic.size()) {
    while (r < reference.size() && r <= m + micBlock) {
      size_t n = std::min(refBlock, reference.size() - r);
      canceller.feedReference(reference.data() + r, n);
      r += n;
    }
    size_t n = std::min(micBlock, mic.size() - m);
    canceller.process(mic.data() + m, n, out.data() + m);
    m += n;
  }
  return out;
}

// Undoes the canceller's lag for blocks of whole frames.
std::vector<float> aligned(const std::vector<float>& out) {
  return std::vector<float>(out.begin() + kLag, out.end());
}

// The lag at which out repeats in best over the last second, and how closely (dB).
std::pair<size_t, double> lagOf(const std::vector<float>& in, const std::vector<float>& out) {
  std::pair<size_t, double> best{0, 0.0};
  const size_t from = out.size() - kRate;
  for (size_t lag = 0; lag <= kLag + kFrame; ++lag) {
    double error = 0.0;
    for (size_t i = from; i < out.size(); ++i) error += std::pow(double(out[i]) - in[i - lag], 2);
    double errorDb = db(error / energy(in, from - lag, out.size() - lag));
    if (errorDb < best.second) best = {lag, errorDb};
  }
  return best;
}

TEST(EchoCancellerTest, PassesTheMicrophoneUnchangedWithAtMostOneFrameOfAddedLag) {
  struct Case {
    size_t block;
    bool wholeFrames;
  };
  for (Case c : {Case{160, true}, Case{320, true}, Case{1, false}, Case{37, false},
                 Case{441, false}, Case{2048, false}}) {
    SCOPED_TRACE(c.block);
    EchoCanceller canceller;
    std::vector<float> mic = bursts(5 * kRate);  // blocks of 441 reach the full lag at 3.3 s
    std::vector<float> out =
        run(canceller, std::vector<float>(mic.size(), 0.0f), mic, 480, c.block);
    ASSERT_EQ(out.size(), mic.size());
    // Without anything in the reference the microphone passes as it came.
    auto [lag, errorDb] = lagOf(mic, out);
    EXPECT_LT(errorDb, -40.0);
    if (c.wholeFrames) {
      EXPECT_EQ(lag, kLag);
    } else {
      EXPECT_GT(lag, kLag);
      EXPECT_LT(lag, kLag + kFrame);
    }
  }
}

struct EchoCase {
  size_t delayMs;
  float levelDb;
};

TEST(EchoCancellerTest, RemovesAnEchoOfUnknownDelayOnceConverged) {
  for (EchoCase c :
       {EchoCase{30, -6.0f}, EchoCase{120, -6.0f}, EchoCase{250, -6.0f}, EchoCase{120, -20.0f}}) {
    SCOPED_TRACE(testing::Message() << c.delayMs << " ms " << c.levelDb << " dB");
    EchoCanceller canceller;
    std::vector<float> reference = farEnd(8 * kRate);
    std::vector<float> mic =
        echoOf(reference, c.delayMs * kRate / 1000, std::pow(10.0f, c.levelDb / 20.0f));
    std::vector<float> out = aligned(run(canceller, reference, mic, 441, 320));
    double erle = db(energy(mic, 4 * kRate, out.size()) / energy(out, 4 * kRate, out.size()));
    EXPECT_GT(erle, 30.0);
    EXPECT_NEAR(canceller.stats().delayMs, double(c.delayMs), 10.0);
  }
}

TEST(EchoCancellerTest, FollowsAChangeOfEchoPathWithinTwoSeconds) {
  EchoCanceller canceller;
  std::vector<float> reference = farEnd(12 * kRate);
  std::vector<float> before = echoOf(reference, 60 * kRate / 1000, 0.5f);
  std::vector<float> after = echoOf(reference, 200 * kRate / 1000, 0.5f);
  std::vector<float> mic(before.begin(), before.begin() + 6 * kRate);
  mic.insert(mic.end(), after.begin() + 6 * kRate, after.end());
  std::vector<float> out = aligned(run(canceller, reference, mic, 441, 320));
  double erle = db(energy(mic, 8 * kRate, out.size()) / energy(out, 8 * kRate, out.size()));
  EXPECT_GT(erle, 30.0);
}

// An echo that is an exact, noiseless copy of a synthetic reference drives the
// library to non-finite output at about 0.9 s; none of it may reach the mix.
TEST(EchoCancellerTest, NeverPassesANonFiniteSample) {
  std::mt19937 random(1);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> reference(8 * kRate);
  float low = 0.0f;
  for (size_t i = 0; i < reference.size(); ++i) {
    low += 0.3f * (noise(random) - low);
    double t = static_cast<double>(i) / kRate;
    double envelope = std::max(0.0, std::sin(2.0 * M_PI * 3.1 * t + 1.0)) *
                      (0.6 + 0.4 * std::sin(2.0 * M_PI * 0.37 * t));
    reference[i] = static_cast<float>(0.25 * envelope * low);
  }
  EchoCanceller canceller;
  std::vector<float> out =
      run(canceller, reference, echoOf(reference, 120 * kRate / 1000, std::pow(10.0f, -0.3f)), 441,
          320);
  for (size_t i = 0; i < out.size(); ++i) ASSERT_TRUE(std::isfinite(out[i])) << i;
}

TEST(EchoCancellerTest, ResetForgetsThePathAndTheBufferedAudio) {
  EchoCanceller canceller;
  std::vector<float> reference = farEnd(4 * kRate);
  run(canceller, reference, echoOf(reference, 800, 0.5f), 441, 100);
  canceller.reset();
  std::vector<float> mic = nearEnd(2 * kRate);
  std::vector<float> out(mic.size());
  canceller.process(mic.data(), mic.size(), out.data());
  // Nothing of the old partial frame is left over to shift the new capture.
  EXPECT_EQ(lagOf(mic, out).first, kLag);
  EXPECT_EQ(canceller.stats().delayMs, -1);
}

}  // namespace
}  // namespace mivex
