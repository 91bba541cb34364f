// What the microphone's echo canceller costs and how it cancels, room by room,
// against speexdsp's canceller with and without its preprocessor on some of the
// same rooms: recorded speech, its echo late, quieter, through a reverberant room
// or a skewed clock, the near end talking over it half of the time in some, all of
// it in two (one of them after a capture of the far end alone, the path kept), alone
// in one. Each case reports the CPU time per second of audio
// (cpu_per_s), the echo left once converged (erle_db, far-end-only seconds after the
// first 2 s), how well the talker is kept (talker_db: the near end against what
// differs from it, in the seconds with the near end after the first 2 s; with an echo
// 10 dB below the talker, 10 dB is nothing cancelled) and the level of those seconds
// against the near end (level_db).

#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/echo_canceller.h"

namespace mivex::bench {
namespace {

constexpr size_t kRate = 16000;
constexpr size_t kSeconds = 10;
constexpr size_t kMicBlock = 320;

std::vector<float> clip(const char* id) {
  std::ifstream file(std::string("/usr/share/pocketsphinx/test/data/librivox/"
                                 "sense_and_sensibility_01_austen_64kb-") +
                         id + ".wav",
                     std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(file)), {});
  std::vector<float> out;
  for (size_t k = 44; k + 1 < bytes.size(); k += 2) {
    auto v = static_cast<int16_t>(static_cast<uint8_t>(bytes[k]) |
                                  (static_cast<uint8_t>(bytes[k + 1]) << 8));
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

std::vector<float> looped(std::initializer_list<const char*> ids) {
  std::vector<float> out;
  while (out.size() < kSeconds * kRate) {
    for (const char* id : ids) {
      std::vector<float> c = clip(id);
      if (c.empty()) return std::vector<float>(kSeconds * kRate, 0.0f);
      out.insert(out.end(), c.begin(), c.end());
    }
  }
  out.resize(kSeconds * kRate);
  return out;
}

// One room: the far end's echo (delay, level, reverberation, clock skew), and
// whether the near end talks over it half of the time, all of the time, or alone.
struct Room {
  const char* name;
  size_t delayMs;
  double levelDb;
  double rt60;  // seconds; 0: the direct sound only
  double skewPpm;
  bool nearEnd;
  bool farEnd = true;
  bool throughout = false;   // the near end talks from the first instant on
  bool keptPath = false;     // after a capture of the far end alone in the same room
  double pairedLater = 0.0;  // samples: the new streams pair the echo this much later
};

const std::vector<Room>& rooms() {
  static const std::vector<Room> all = {
      {"30ms_-6dB", 30, -6, 0, 0, false},
      {"30ms_-20dB", 30, -20, 0, 0, false},
      {"120ms_-6dB_half_double_talk", 120, -6, 0, 0, true},
      {"120ms_-20dB", 120, -20, 0, 0, false},
      {"250ms_-6dB", 250, -6, 0, 0, false},
      {"250ms_-20dB", 250, -20, 0, 0, false},
      {"double_talk_120ms_-10dB", 120, -10, 0, 0, true},
      {"reverberant_60ms_-10dB", 60, -10, 0.4, 0, false},
      {"reverberant_double_talk", 60, -10, 0.4, 0, true},
      {"skew_+100ppm_120ms_-6dB", 120, -6, 0, 100, false},
      {"skew_-100ppm_120ms_-6dB", 120, -6, 0, -100, false},
      {"near_end_only", 0, 0, 0, 0, true, false},
      // No far-end-only moment to learn the path in: what can be learnt under a
      // talker 10 dB louder than the echo.
      {"double_talk_from_the_start_120ms_-10dB", 120, -10, 0, 0, true, true, true},
      // The same in the capture after one that had the far end alone: the path kept.
      {"double_talk_from_the_start_after_a_capture", 120, -10, 0, 0, true, true, true, true},
      // New streams of a server that resamples pair the two by fractions of a sample.
      {"double_talk_from_the_start_after_a_capture_paired_half_a_sample_later", 120, -10, 0, 0,
       true, true, true, true, 0.5},
  };
  return all;
}

struct Scene {
  std::vector<float> reference;
  std::vector<float> mic;
  std::vector<float> near;    // what the microphone holds besides the echo
  std::vector<bool> farOnly;  // per second: no near-end speech
};

// A room's impulse response: the direct sound, then reflections from 2.5 ms on that
// die away by 60 dB in rt60; unit energy.
std::vector<double> roomResponse(double rt60) {
  std::mt19937 random(22);
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> h(static_cast<size_t>(1.5 * rt60 * kRate));
  double sum = 0.0;
  for (size_t n = 0; n < h.size(); ++n) {
    const double decay = std::exp(-6.91 * static_cast<double>(n) / (rt60 * kRate));
    h[n] = n == 0 ? 1.0 : n < 40 ? 0.0 : 0.08 * noise(random) * decay;
    sum += h[n] * h[n];
  }
  for (double& v : h) v /= std::sqrt(sum);
  return h;
}

// The far end as the microphone hears it: on a skewed clock, through the room, some
// samples later.
std::vector<float> echoOf(const std::vector<float>& far, const Room& room, double later) {
  // Band-limited: a Hann-windowed sinc of 32 taps around each point in between.
  const double stretch = 1.0 + room.skewPpm * 1e-6;
  constexpr int kTaps = 16;
  std::vector<double> heard(far.size(), 0.0);
  for (size_t i = 0; i < far.size(); ++i) {
    const double at = static_cast<double>(i) / stretch - later;
    const auto j = static_cast<long>(at);
    for (long n = j - kTaps + 1; n <= j + kTaps; ++n) {
      if (n < 0 || n >= static_cast<long>(far.size())) continue;
      const double x = at - static_cast<double>(n);
      const double sinc = std::abs(x) < 1e-9 ? 1.0 : std::sin(M_PI * x) / (M_PI * x);
      const double window = 0.5 + 0.5 * std::cos(M_PI * x / kTaps);
      heard[i] += far[static_cast<size_t>(n)] * sinc * window;
    }
  }
  if (room.rt60 > 0) {
    const std::vector<double> h = roomResponse(room.rt60);
    std::vector<double> wet(heard.size(), 0.0);
    for (size_t i = 0; i < heard.size(); ++i) {
      for (size_t n = 0; n < h.size() && n <= i; ++n) wet[i] += h[n] * heard[i - n];
    }
    heard.swap(wet);
  }
  const double gain = std::pow(10.0, room.levelDb / 20.0);
  const size_t delay = room.delayMs * kRate / 1000;
  std::vector<float> echo(far.size(), 0.0f);
  for (size_t i = delay; i < echo.size(); ++i) {
    echo[i] = static_cast<float>(gain * heard[i - delay]);
  }
  return echo;
}

const Scene& scene(size_t index) {
  static std::vector<std::unique_ptr<Scene>> built(rooms().size());
  if (built[index]) return *built[index];
  const Room& room = rooms()[index];
  auto s = std::make_unique<Scene>();
  std::vector<float> far = looped({"0870", "0880", "0890"});
  std::vector<float> near = looped({"0920", "0930"});
  s->reference = room.farEnd ? far : std::vector<float>(far.size(), 0.0f);
  s->mic = room.farEnd ? echoOf(far, room, room.pairedLater) : std::vector<float>(far.size(), 0.0f);
  s->near.assign(s->mic.size(), 0.0f);
  for (size_t sec = 0; sec < kSeconds; ++sec) {
    const bool talks = room.nearEnd && (!room.farEnd || room.throughout || sec % 4 >= 2);
    s->farOnly.push_back(!talks);
    if (!talks) continue;
    for (size_t i = sec * kRate; i < (sec + 1) * kRate; ++i) {
      s->mic[i] += near[i];
      s->near[i] = near[i];
    }
  }
  built[index] = std::move(s);
  return *built[index];
}

// Echo left in the far-end-only seconds after the first two, in dB below the echo.
double erleDb(const Scene& s, const std::vector<float>& out, size_t lag) {
  double in = 0.0;
  double left = 1e-20;
  for (size_t sec = 2; sec < kSeconds; ++sec) {
    if (!s.farOnly[sec]) continue;
    for (size_t i = sec * kRate; i < (sec + 1) * kRate && i + lag < out.size(); ++i) {
      in += double(s.mic[i]) * s.mic[i];
      left += double(out[i + lag]) * out[i + lag];
    }
  }
  return 10.0 * std::log10(in / left);
}

// In the seconds with the near end after the first two: the near end against what
// differs from it, and what came out against the near end.
std::pair<double, double> talkerDb(const Scene& s, const std::vector<float>& out, size_t lag) {
  double talker = 1e-20;
  double changed = 1e-20;
  double level = 1e-20;
  for (size_t sec = 2; sec < kSeconds; ++sec) {
    if (s.farOnly[sec]) continue;
    for (size_t i = sec * kRate; i < (sec + 1) * kRate && i + lag < out.size(); ++i) {
      talker += double(s.near[i]) * s.near[i];
      changed += std::pow(double(out[i + lag]) - s.near[i], 2);
      level += double(out[i + lag]) * out[i + lag];
    }
  }
  return {10.0 * std::log10(talker / changed), 10.0 * std::log10(level / talker)};
}

void report(benchmark::State& state, size_t index, const std::vector<float>& out, size_t lag) {
  const Scene& s = scene(index);
  const Room& room = rooms()[index];
  state.SetLabel(room.name);
  if (room.farEnd && !room.throughout) state.counters["erle_db"] = erleDb(s, out, lag);
  if (room.nearEnd) {
    auto [kept, level] = talkerDb(s, out, lag);
    state.counters["talker_db"] = kept;
    state.counters["level_db"] = level;
  }
  // Shown as a time: the CPU time per second of audio.
  state.counters["cpu_per_s"] = benchmark::Counter(
      kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The reference comes in 20 ms fragments, 20 ms after the microphone's, as the
// system stream reaches the tool.
constexpr size_t kReferenceLate = 320;
// The capture before a room's with the path kept: 4 s of the far end alone, from the
// middle of the scene's own.
constexpr size_t kLearnSamples = 4 * kRate;

void cancellerBench(benchmark::State& state) {
  const auto index = static_cast<size_t>(state.range(0));
  const Scene& s = scene(index);
  std::vector<float> out(s.mic.size());
  const Room& room = rooms()[index];
  for (auto _ : state) {
    EchoCanceller canceller;
    if (room.keptPath) {
      state.PauseTiming();
      const std::vector<float> echo = echoOf(s.reference, room, 0.0);
      for (size_t m = kLearnSamples; m < 2 * kLearnSamples; m += kMicBlock) {
        canceller.feedReference(s.reference.data() + m - kReferenceLate, kMicBlock);
        canceller.process(echo.data() + m, kMicBlock, out.data() + m);
      }
      canceller.restart();
      state.ResumeTiming();
    }
    for (size_t m = 0; m < s.mic.size(); m += kMicBlock) {
      if (m >= kReferenceLate) {
        canceller.feedReference(s.reference.data() + m - kReferenceLate, kMicBlock);
      }
      canceller.process(s.mic.data() + m, kMicBlock, out.data() + m);
    }
    benchmark::DoNotOptimize(out.data());
  }
  report(state, index, out, EchoCanceller::kLagSamples);
}

// speexdsp has no delay search of its own: its filter must span the longest
// echo delay (300 ms) plus the room. Arguments: the filter's length in ms,
// whether the preprocessor's residual suppression follows the linear filter, and
// the room. Its reference comes in time.
void speexBench(benchmark::State& state) {
  const auto index = static_cast<size_t>(state.range(2));
  const Scene& s = scene(index);
  const int frame = 160;
  const int tail = static_cast<int>(state.range(0)) * 16;
  const bool suppress = state.range(1) != 0;
  std::vector<float> out(s.mic.size());
  for (auto _ : state) {
    SpeexEchoState* echo = speex_echo_state_init(frame, tail);
    SpeexPreprocessState* pre = speex_preprocess_state_init(frame, kRate);
    int rate = kRate;
    speex_echo_ctl(echo, SPEEX_ECHO_SET_SAMPLING_RATE, &rate);
    speex_preprocess_ctl(pre, SPEEX_PREPROCESS_SET_ECHO_STATE, echo);
    std::vector<spx_int16_t> ref(frame), mic(frame), res(frame);
    for (size_t m = 0; m + frame <= s.mic.size(); m += frame) {
      for (int i = 0; i < frame; ++i) {
        ref[i] = static_cast<spx_int16_t>(s.reference[m + i] * 32767.0f);
        mic[i] = static_cast<spx_int16_t>(s.mic[m + i] * 32767.0f);
      }
      speex_echo_cancellation(echo, mic.data(), ref.data(), res.data());
      if (suppress) speex_preprocess_run(pre, res.data());
      for (int i = 0; i < frame; ++i) out[m + i] = res[i] / 32767.0f;
    }
    speex_preprocess_state_destroy(pre);
    speex_echo_state_destroy(echo);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, index, out, 0);
}

BENCHMARK(cancellerBench)
    ->Name("echo/canceller/room")
    ->DenseRange(0, static_cast<int>(rooms().size()) - 1)
    ->Unit(benchmark::kMillisecond);
// The rooms of the comparison made before: half double talk, double talk, reverberant.
BENCHMARK(speexBench)
    ->Name("echo/speex_tail_ms/suppress/room")
    ->ArgsProduct({{150, 350}, {0, 1}, {2, 6, 7}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mivex::bench

BENCHMARK_MAIN();
