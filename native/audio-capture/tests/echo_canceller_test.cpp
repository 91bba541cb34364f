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
  // The new delay is taken once its match is certain, a quarter of a second after the
  // first clear one: near-end speech makes clear matches of its own.
  EXPECT_GT(erle, 27.0);
}

// The far end's first words, while the filter learns a fresh path: the reference's
// loudness at the delay found takes them down where the filter does not yet (the
// filter alone leaves them 28 dB down over its first second, which a recogniser
// still hears as words); a talker who starts then keeps what outweighs the echo.
TEST(EchoCancellerTest, TakesDownTheFarEndsFirstWordsWhileThePathIsLearnt) {
  std::vector<float> reference = farEnd(4 * kRate);
  const float gain = std::pow(10.0f, -10.0f / 20.0f);
  std::vector<float> echo = echoOf(reference, 1920, gain);
  std::vector<float> talker = nearEnd(4 * kRate);
  auto cancelled = [&](const std::vector<float>& near) {
    std::vector<float> mic(echo.size());
    for (size_t i = 0; i < mic.size(); ++i) mic[i] = echo[i] + near[i];
    EchoCanceller canceller;
    return aligned(run(canceller, reference, mic, 441, 320));
  };
  std::vector<float> out = cancelled(std::vector<float>(echo.size(), 0.0f));
  EXPECT_GT(db(energy(echo, kRate / 2, 3 * kRate / 2) / energy(out, kRate / 2, 3 * kRate / 2)),
            40.0);

  const size_t start = 7 * kRate / 10;
  const size_t end = start + kRate / 2;
  std::vector<float> near(echo.size(), 0.0f);
  std::copy(talker.begin(), talker.end() - start, near.begin() + start);
  out = cancelled(near);
  double changed = 0.0;
  for (size_t i = start; i < end; ++i) changed += std::pow(double(out[i]) - near[i], 2);
  // The filter alone: 19.7 dB and -0.07 dB; with the gate 16.4 dB and -0.25 dB.
  EXPECT_GT(db(energy(near, start, end) / changed), 14.0);
  EXPECT_GT(db(energy(out, start, end) / energy(near, start, end)), -1.0);
}

// A reverberant room's echo: the direct sound, then reflections from 2.5 ms on that
// die away by 60 dB in 0.4 s, at the given level in all.
std::vector<float> reverberantEchoOf(const std::vector<float>& reference, size_t delaySamples,
                                     float gain) {
  std::mt19937 random(22);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> response(static_cast<size_t>(0.6 * kRate));
  double sum = 0.0;
  for (size_t n = 0; n < response.size(); ++n) {
    double decay = std::exp(-6.91 * static_cast<double>(n) / (0.4 * kRate));
    response[n] = n == 0 ? 1.0 : n < 40 ? 0.0 : 0.08 * noise(random) * decay;
    sum += response[n] * response[n];
  }
  std::vector<float> echo(reference.size(), 0.0f);
  for (size_t i = delaySamples; i < echo.size(); ++i) {
    double v = 0.0;
    for (size_t n = 0; n < response.size() && n + delaySamples <= i; ++n) {
      v += response[n] * reference[i - delaySamples - n];
    }
    echo[i] = static_cast<float>(gain * v / std::sqrt(sum));
  }
  return echo;
}

// The near end talks over the echo in seconds 2-3 and 6-7 of ten: in those, what
// comes out differs from the near end by far less than the echo did, and in the
// far-end-only seconds after them the echo stays cancelled. An adaptive filter that
// kept its step through the talk learns the talker as echo and loses both; a
// suppressor of the whole signal takes the talker down with the echo.
TEST(EchoCancellerTest, KeepsTheTalkerThroughDoubleTalk) {
  struct Case {
    const char* room;
    bool reverberant;
    double minKeptDb;
    double minErleDb;
  };
  for (Case c :
       {Case{"direct, 120 ms", false, 20.0, 20.0}, Case{"reverberant, 60 ms", true, 18.0, 12.0}}) {
    SCOPED_TRACE(c.room);
    std::vector<float> reference = farEnd(10 * kRate);
    const float gain = std::pow(10.0f, -10.0f / 20.0f);
    std::vector<float> echo =
        c.reverberant ? reverberantEchoOf(reference, 960, gain) : echoOf(reference, 1920, gain);
    std::vector<float> talker = nearEnd(10 * kRate);
    std::vector<float> near(echo.size(), 0.0f);
    for (size_t i = 0; i < near.size(); ++i) {
      if ((i / kRate) % 4 >= 2) near[i] = talker[i];
    }
    std::vector<float> mic(echo.size());
    for (size_t i = 0; i < mic.size(); ++i) mic[i] = echo[i] + near[i];
    EchoCanceller canceller;
    std::vector<float> out = aligned(run(canceller, reference, mic, 441, 320));
    double talk = 0.0;
    double changed = 0.0;
    double echoIn = 0.0;
    double echoLeft = 0.0;
    for (size_t i = 2 * kRate; i < out.size(); ++i) {
      if (near[i] != 0.0f || (i / kRate) % 4 >= 2) {
        talk += double(near[i]) * near[i];
        changed += std::pow(double(out[i]) - near[i], 2);
      } else {
        echoIn += double(mic[i]) * mic[i];
        echoLeft += double(out[i]) * out[i];
      }
    }
    EXPECT_GT(db(talk / changed), c.minKeptDb);
    EXPECT_GT(db(echoIn / echoLeft), c.minErleDb);
  }
}

// A talker who starts after the far end and talks on over its echo: the path learnt
// in the first two seconds holds through the talk. Near-end speech makes the
// envelopes match now and then at lags of its own; a canceller that moved its
// response to each such lag lost the echo for the rest of the talk.
TEST(EchoCancellerTest, KeepsTheEchoCancelledWhileTheNearEndTalksOn) {
  const size_t lead = 2 * kRate;
  std::vector<float> reference = farEnd(14 * kRate);
  std::vector<float> echo = echoOf(reference, 1920, std::pow(10.0f, -10.0f / 20.0f));
  std::vector<float> talker = nearEnd(12 * kRate);
  std::vector<float> mic = echo;
  for (size_t i = lead; i < mic.size(); ++i) mic[i] += talker[i - lead];
  EchoCanceller canceller;
  std::vector<float> out = aligned(run(canceller, reference, mic, 441, 320));
  double echoIn = 0.0;
  double echoLeft = 0.0;
  for (size_t i = lead + 2 * kRate; i < out.size(); ++i) {
    echoIn += double(echo[i]) * echo[i];
    echoLeft += std::pow(double(out[i]) - talker[i - lead], 2);
  }
  EXPECT_GT(db(echoIn / echoLeft), 6.0);
}

// With the far end playing and no path from it to the microphone, the near end
// comes out as it went in: nothing of it is taken for echo.
TEST(EchoCancellerTest, LeavesTheNearEndAloneWhenTheFarEndDoesNotEcho) {
  EchoCanceller canceller;
  std::vector<float> reference = farEnd(6 * kRate);
  std::vector<float> mic = nearEnd(6 * kRate);
  std::vector<float> out = aligned(run(canceller, reference, mic, 441, 320));
  double changed = 0.0;
  for (size_t i = 0; i < out.size(); ++i) changed += std::pow(double(out[i]) - mic[i], 2);
  EXPECT_LT(db(changed / energy(mic, 0, out.size())), -30.0);
  EXPECT_NEAR(db(energy(out, kRate, out.size()) / energy(mic, kRate, out.size())), 0.0, 0.1);
}

// As run, but the reference comes late as a loaded machine delivers it: every
// stallEvery fragments of 20 ms one is held back stallMs (with those behind it),
// then all arrive at once.
std::vector<float> runLate(EchoCanceller& canceller, const std::vector<float>& reference,
                           const std::vector<float>& mic, size_t stallEvery, size_t stallMs) {
  constexpr size_t kFragment = 320;
  std::vector<float> out(mic.size());
  size_t r = 0;
  size_t heldUntil = 0;
  for (size_t m = 0; m < mic.size(); m += kFragment) {
    while (r < reference.size() && r <= m) {
      if ((r / kFragment) % stallEvery == stallEvery - 1 && heldUntil <= r) {
        heldUntil = r + stallMs * kRate / 1000 + 1;
      }
      if (heldUntil > r && m < heldUntil) break;
      size_t n = std::min(kFragment, reference.size() - r);
      canceller.feedReference(reference.data() + r, n);
      r += n;
    }
    size_t n = std::min(kFragment, mic.size() - m);
    canceller.process(mic.data() + m, n, out.data() + m);
  }
  return out;
}

TEST(EchoCancellerTest, KeepsCancellingWhenTheReferenceArrivesLateInBursts) {
  struct Case {
    size_t stallEvery;
    size_t stallMs;
    double minErleDb;
  };
  // Up to the echo's own 120 ms a late reference still comes before its echo; one
  // that comes after it costs the echo of what was late, and no more.
  for (Case c : {Case{2, 20, 40.0}, Case{3, 40, 40.0}, Case{50, 60, 40.0}, Case{10, 100, 20.0},
                 Case{250, 200, 10.0}}) {
    SCOPED_TRACE(testing::Message()
                 << "every " << c.stallEvery << " fragments " << c.stallMs << " ms late");
    EchoCanceller canceller;
    std::vector<float> reference = farEnd(20 * kRate);
    std::vector<float> mic = echoOf(reference, 120 * kRate / 1000, 0.5f);
    std::vector<float> out = aligned(runLate(canceller, reference, mic, c.stallEvery, c.stallMs));
    double erle = db(energy(mic, 10 * kRate, out.size()) / energy(out, 10 * kRate, out.size()));
    EXPECT_GT(erle, c.minErleDb);
    EXPECT_NEAR(canceller.stats().delayMs, 120.0, 10.0);
  }
}

// Once converged, the reference comes late once, by part of a fragment or by most of
// the echo: its wait grows by as much, and the echo comes that much sooner after it.
// The frames given last come again, so what the filter hears has no seam: the fifth
// of a second from then on is cancelled as deeply as the second before. A short echo
// has its response at the front of the history.
TEST(EchoCancellerTest, KeepsItsDepthWhenALateReferenceLengthensTheWait) {
  struct Case {
    size_t echoMs;
    size_t lateMs;
  };
  for (Case c : {Case{120, 30}, Case{120, 100}, Case{40, 20}}) {
    SCOPED_TRACE(testing::Message() << c.lateMs << " ms late, echo " << c.echoMs << " ms");
    std::vector<float> reference = farEnd(10 * kRate);
    std::vector<float> mic = echoOf(reference, c.echoMs * kRate / 1000, 0.5f);
    EchoCanceller canceller;
    // Once the path is learnt: no gate for its first words adds to the depth before.
    constexpr size_t kLateAt = 6 * kRate;
    const size_t late = c.lateMs * kRate / 1000;
    std::vector<float> out(mic.size());
    size_t r = 0;
    for (size_t m = 0; m < mic.size(); m += 320) {
      const size_t due = m >= kLateAt && m < kLateAt + late ? kLateAt : m + 320;
      while (r < due) {
        const size_t n = std::min<size_t>(441, due - r);
        canceller.feedReference(reference.data() + r, n);
        r += n;
      }
      canceller.process(mic.data() + m, 320, out.data() + m);
    }
    out = aligned(out);
    const size_t until = kLateAt - kRate / 10;
    const size_t after = kLateAt + kRate / 5;
    double before = db(energy(mic, 5 * kRate, until) / energy(out, 5 * kRate, until));
    double next = db(energy(mic, kLateAt, after) / energy(out, kLateAt, after));
    EXPECT_GT(before, 30.0);
    EXPECT_GT(next, before - 6.0);
  }
}

// Two paths of about the same loudness, 60 and 170 ms (a wall behind the speakers):
// the envelopes match one now and the other then, while the filter's span covers both
// and cancels deeply. A delay found then moves nothing: the response stays on the echo.
TEST(EchoCancellerTest, KeepsAResponseThatCancelsWhileTheDelayFoundWanders) {
  std::vector<float> reference = farEnd(20 * kRate);
  std::vector<float> mic(reference.size(), 0.0f);
  for (size_t i = 2720; i < mic.size(); ++i) {
    mic[i] = 0.5f * reference[i - 960] + 0.45f * reference[i - 2720];
  }
  EchoCanceller canceller;
  std::vector<float> out = aligned(run(canceller, reference, mic, 320, 320));
  EXPECT_GT(db(energy(mic, 8 * kRate, out.size()) / energy(out, 8 * kRate, out.size())), 30.0);
}

// A loopback that resynchronises makes the echo jump by a few milliseconds at once:
// the canceller finds it again within a fifth of a second rather than learning the
// path anew over seconds.
TEST(EchoCancellerTest, FindsAnEchoThatJumpsByAFewMilliseconds) {
  for (long jump : {80L, -80L, -300L}) {
    SCOPED_TRACE(jump);
    std::vector<float> reference = farEnd(8 * kRate);
    std::vector<float> mic(reference.size(), 0.0f);
    constexpr size_t kJumpAt = 4 * kRate;
    for (size_t i = 3000; i < mic.size(); ++i) {
      mic[i] = 0.5f * reference[i - static_cast<size_t>(i < kJumpAt ? 1920 : 1920 + jump)];
    }
    EchoCanceller canceller;
    std::vector<float> out = aligned(run(canceller, reference, mic, 320, 320));
    const size_t from = kJumpAt + kRate / 5;
    EXPECT_GT(db(energy(mic, from, from + kRate) / energy(out, from, from + kRate)), 20.0);
  }
}

// An echo that is an exact, noiseless copy of a synthetic reference leaves an error of
// almost nothing, where a normalised step is largest; nothing non-finite may reach
// the mix.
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

// A capture on the devices of the one before: the talker talks from the first
// instant, so the path cannot be learnt while the capture lasts, but the room is the
// same. New streams pair reference and microphone a few ms differently (here the echo
// comes earlier or later); the path kept is found there and cancels at once. In
// another room (an echo 80 ms later), or with no echo, it is never put in: the
// capture fares as a fresh one.
TEST(EchoCancellerTest, KeepsThePathLearntInTheCaptureBefore) {
  struct Case {
    const char* pairing;
    long movedSamples;
    double minLeftDb;  // the echo left in the first three seconds, below the echo
  };
  // Found and put in, the path takes 9 to 10 dB; never put in, under 1.
  const float gain = std::pow(10.0f, -10.0f / 20.0f);
  std::vector<float> before = farEnd(8 * kRate);
  before.erase(before.begin(), before.begin() + 4 * kRate);
  std::vector<float> reference = farEnd(6 * kRate);
  std::vector<float> talker = nearEnd(6 * kRate);
  auto echoLeftDb = [&](EchoCanceller& canceller, size_t delay) {
    std::vector<float> echo = echoOf(reference, delay, gain);
    std::vector<float> mic(echo.size());
    for (size_t i = 0; i < mic.size(); ++i) mic[i] = echo[i] + talker[i];
    std::vector<float> out = aligned(run(canceller, reference, mic, 441, 320));
    double echoIn = 0.0;
    double echoLeft = 0.0;
    for (size_t i = 0; i < 3 * kRate; ++i) {
      echoIn += double(echo[i]) * echo[i];
      echoLeft += std::pow(double(out[i]) - talker[i], 2);
    }
    return db(echoIn / echoLeft);
  };
  for (Case c : {Case{"as before", 0, 6.0}, Case{"5 ms sooner", -80, 6.0},
                 Case{"5 ms later", 80, 6.0}, Case{"10 ms later", 160, 6.0}}) {
    SCOPED_TRACE(c.pairing);
    EchoCanceller canceller;
    run(canceller, before, echoOf(before, 1920, gain), 441, 320);
    canceller.restart();
    EXPECT_GT(echoLeftDb(canceller, static_cast<size_t>(1920 + c.movedSamples)), c.minLeftDb);
  }
  EchoCanceller fresh;
  const double freshDb = echoLeftDb(fresh, 1920 + 1280);
  EchoCanceller moved;
  run(moved, before, echoOf(before, 1920, gain), 441, 320);
  moved.restart();
  EXPECT_GT(echoLeftDb(moved, 1920 + 1280), freshDb - 1.0) << "another room";
  // No echo now (headphones on the same devices): the talker comes out as from a
  // fresh canceller. A filter that kept where its response began learnt the far end
  // into the talker by 19 dB.
  auto talkerChangedDb = [&](EchoCanceller& canceller) {
    std::vector<float> out = aligned(run(canceller, reference, talker, 441, 320));
    double changed = 0.0;
    for (size_t i = 0; i < out.size(); ++i) changed += std::pow(double(out[i]) - talker[i], 2);
    return db(energy(talker, 0, out.size()) / changed);
  };
  EchoCanceller freshQuiet;
  EchoCanceller quiet;
  run(quiet, before, echoOf(before, 1920, gain), 441, 320);
  quiet.restart();
  EXPECT_GT(talkerChangedDb(quiet), talkerChangedDb(freshQuiet) - 1.0) << "no echo";
}

// The reference through a room that delays it by a fraction of a sample too: a
// windowed sinc, as a resampling server's new streams pair the two.
std::vector<float> fractionalEchoOf(const std::vector<float>& reference, double delaySamples,
                                    float gain) {
  constexpr long kHalf = 64;
  const long whole = static_cast<long>(std::floor(delaySamples));
  const double fraction = delaySamples - double(whole);
  std::vector<float> echo(reference.size(), 0.0f);
  for (long j = -kHalf; j <= kHalf; ++j) {
    const double t = double(j) - fraction;
    const double weight = (0.5 + 0.5 * std::cos(M_PI * t / double(kHalf + 1))) *
                          (t == 0.0 ? 1.0 : std::sin(M_PI * t) / (M_PI * t));
    for (long i = std::max(0L, whole + j); i < long(reference.size()); ++i) {
      echo[size_t(i)] += static_cast<float>(gain * weight * reference[size_t(i - whole - j)]);
    }
  }
  return echo;
}

// New streams of a server that resamples pair reference and microphone by fractions
// of a sample differently: the kept path is put in at the fraction, and cancels with
// the talker from the first instant as deeply as when the pairing moved by whole
// samples. Put in at the nearest whole sample, these pairings left 4 to 9 dB more.
TEST(EchoCancellerTest, KeepsThePathAtAPairingMovedByAFractionOfASample) {
  const float gain = std::pow(10.0f, -10.0f / 20.0f);
  std::vector<float> before = farEnd(8 * kRate);
  before.erase(before.begin(), before.begin() + 4 * kRate);
  std::vector<float> reference = farEnd(6 * kRate);
  std::vector<float> talker = nearEnd(6 * kRate);
  // From when the residual gate has settled on the talker.
  auto echoLeftDb = [&](double moved) {
    EchoCanceller canceller;
    run(canceller, before, echoOf(before, 1920, gain), 441, 320);
    canceller.restart();
    std::vector<float> echo = fractionalEchoOf(reference, 1920.0 + moved, gain);
    std::vector<float> mic(echo.size());
    for (size_t i = 0; i < mic.size(); ++i) mic[i] = echo[i] + talker[i];
    std::vector<float> out = aligned(run(canceller, reference, mic, 441, 320));
    double echoIn = 0.0;
    double echoLeft = 0.0;
    for (size_t i = 5 * kRate / 2; i < out.size(); ++i) {
      echoIn += double(echo[i]) * echo[i];
      echoLeft += std::pow(double(out[i]) - talker[i], 2);
    }
    return db(echoIn / echoLeft);
  };
  const double wholeDb = echoLeftDb(80.0);
  for (double moved : {80.5, -79.67, 0.33, 159.75}) {
    SCOPED_TRACE(moved);
    EXPECT_GT(echoLeftDb(moved), wholeDb - 2.0) << "whole samples: " << wholeDb;
  }
}

}  // namespace
}  // namespace mivex
