// What the microphone's echo canceller costs, against speexdsp's canceller with and
// without its preprocessor on the same audio: recorded speech, its echo 120 ms late
// at -6 dB, the near end talking over it half of the time. Each case reports the
// CPU time per second of audio (cpu_per_s), the echo left once converged (erle_db,
// far-end-only seconds after the first 2 s) and how well the talker is kept
// (talker_db: the near end against what differs from it, in the double-talk
// seconds after the first 2 s).

#include <benchmark/benchmark.h>
#include <speex/speex_echo.h>
#include <speex/speex_preprocess.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "core/echo_canceller.h"

namespace mivex::bench {
namespace {

constexpr size_t kRate = 16000;
constexpr size_t kSeconds = 10;
constexpr size_t kDelay = 120 * kRate / 1000;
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

struct Scene {
  std::vector<float> reference;
  std::vector<float> mic;
  std::vector<float> near;    // what the microphone holds besides the echo
  std::vector<bool> farOnly;  // per second: no near-end speech
};

const Scene& scene() {
  static const Scene s = [] {
    Scene s;
    s.reference = looped({"0870", "0880", "0890"});
    std::vector<float> near = looped({"0920", "0930"});
    s.mic.assign(s.reference.size(), 0.0f);
    s.near.assign(s.reference.size(), 0.0f);
    for (size_t i = kDelay; i < s.mic.size(); ++i) s.mic[i] = 0.5f * s.reference[i - kDelay];
    for (size_t sec = 0; sec < kSeconds; ++sec) {
      bool talks = sec % 4 >= 2;
      s.farOnly.push_back(!talks);
      if (!talks) continue;
      for (size_t i = sec * kRate; i < (sec + 1) * kRate; ++i) {
        s.mic[i] += near[i];
        s.near[i] = near[i];
      }
    }
    return s;
  }();
  return s;
}

// Echo left in the far-end-only seconds after the first two, in dB below the echo.
double erleDb(const std::vector<float>& out, size_t lag) {
  const Scene& s = scene();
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

double talkerDb(const std::vector<float>& out, size_t lag) {
  const Scene& s = scene();
  double talker = 0.0;
  double changed = 1e-20;
  for (size_t sec = 2; sec < kSeconds; ++sec) {
    if (s.farOnly[sec]) continue;
    for (size_t i = sec * kRate; i < (sec + 1) * kRate && i + lag < out.size(); ++i) {
      talker += double(s.near[i]) * s.near[i];
      changed += std::pow(double(out[i + lag]) - s.near[i], 2);
    }
  }
  return 10.0 * std::log10(talker / changed);
}

void report(benchmark::State& state, const std::vector<float>& out, size_t lag) {
  state.counters["erle_db"] = erleDb(out, lag);
  state.counters["talker_db"] = talkerDb(out, lag);
  // Shown as a time: the CPU time per second of audio.
  state.counters["cpu_per_s"] = benchmark::Counter(
      kSeconds, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void webrtcBench(benchmark::State& state) {
  const Scene& s = scene();
  std::vector<float> out(s.mic.size());
  for (auto _ : state) {
    EchoCanceller canceller;
    for (size_t m = 0; m < s.mic.size(); m += kMicBlock) {
      canceller.feedReference(s.reference.data() + m, kMicBlock);
      canceller.process(s.mic.data() + m, kMicBlock, out.data() + m);
    }
    benchmark::DoNotOptimize(out.data());
  }
  report(state, out, EchoCanceller::kLibraryLagSamples);
}

// speexdsp has no delay search of its own: its filter must span the longest
// echo delay (300 ms) plus the room. Arguments: the filter's length in ms, and
// whether the preprocessor's residual suppression follows the linear filter.
void speexBench(benchmark::State& state) {
  const Scene& s = scene();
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
  report(state, out, 0);
}

BENCHMARK(webrtcBench)->Name("echo/webrtc")->Unit(benchmark::kMillisecond);
BENCHMARK(speexBench)
    ->Name("echo/speex_tail_ms/suppress")
    ->ArgsProduct({{150, 350}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace mivex::bench

BENCHMARK_MAIN();
