// The audio hot path against copying the same bytes, measured in one run.
// Standard output and standard error are sent to /dev/null while the mixer
// writes; the report goes to the original streams.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "core/audio_convert.h"
#include "core/audio_mixer.h"
#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/pcm_output.h"
#include "core/source_converter.h"
#include "core/std_streams.h"
#include "core/wav_writer.h"
#include "ratio_reporter.h"
#include "support/pcm_serving_thread.h"

namespace mivex::bench {
namespace {

// Appends between file rotations keep the recordings to a few MB.
constexpr int64_t kRotateEvery = 4096;

struct Shape {
  const char* name;
  int64_t frames;
  int64_t channels;
  double rate;
};

constexpr Shape kShapes[] = {{"48k-stereo-20ms", 960, 2, 48000.0},
                             {"48k-stereo-4096", 4096, 2, 48000.0},
                             {"44k1-mono-20ms", 882, 1, 44100.0},
                             {"44k1-mono-4096", 4096, 1, 44100.0}};
constexpr Shape kLive = kShapes[0];
constexpr int64_t kLiveBlock = 320;  // 20 ms at 16 kHz

std::vector<float> noise(size_t count, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-0.5f, 0.5f);
  std::vector<float> v(count);
  for (float& x : v) x = dist(gen);
  return v;
}

// The PCM output on fd 1, which main sends to /dev/null.
PcmOutput& pcmOut() {
  static DropReporter drops;
  static HostGone hostGone;
  static PcmOutput output(STDOUT_FILENO, drops, hostGone);
  static test::PcmServingThread serving(output);
  return output;
}

// A mixer with the tool's outputs.
struct BenchMixer {
  DropReporter drops;
  AudioMixer mixer{pcmOut(), writeStderr, drops};
};

std::string scratchDir() {
  static std::string dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "mivex-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    return pattern;
  }();
  return dir;
}

// Source and destination half a page apart: buffers a whole number of pages
// apart make the copy stall on false store-to-load aliasing, which would
// understate the limit.
void copyBench(benchmark::State& state, size_t bytes) {
  std::vector<char> src(bytes, 1);
  std::vector<char> dstStorage(bytes + 8192);
  auto gap =
      reinterpret_cast<uintptr_t>(dstStorage.data()) - reinterpret_cast<uintptr_t>(src.data());
  char* dst = dstStorage.data() + (2048 - gap % 4096 + 4096) % 4096;
  for (auto _ : state) {
    std::memcpy(dst, src.data(), bytes);
    benchmark::ClobberMemory();
  }
}

// The resampler's positions alone, i / ratio for one 20 ms block: the division
// per output sample that the arithmetic requires.
void divisionBench(benchmark::State& state) {
  double ratio = 16000.0 / kLive.rate;
  alignas(16) double pos[kLiveBlock];
  for (auto _ : state) {
    benchmark::DoNotOptimize(ratio);
    for (int64_t i = 0; i < kLiveBlock; ++i) pos[i] = static_cast<double>(i) / ratio;
    benchmark::DoNotOptimize(pos);
  }
}

// The system call that every push makes, for comparison.
void writeDevNullBench(benchmark::State& state) {
  std::vector<char> bytes(2 * kLiveBlock);
  for (auto _ : state) benchmark::DoNotOptimize(::write(STDOUT_FILENO, bytes.data(), bytes.size()));
}

// The tool's one path to standard output, as each push uses it.
void pcmOutputBench(benchmark::State& state) {
  std::vector<uint8_t> bytes(2 * kLiveBlock);
  for (auto _ : state) pcmOut().write(bytes.data(), bytes.size());
}

// The system call of one WAV append: 640 bytes added to the end of a file.
void writeFileBench(benchmark::State& state) {
  std::vector<char> bytes(2 * kLiveBlock);
  int fd =
      open((scratchDir() + "/raw.bin").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int64_t written = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
    if (++written % kRotateEvery == 0) {
      state.PauseTiming();
      ftruncate(fd, 0);
      lseek(fd, 0, SEEK_SET);
      state.ResumeTiming();
    }
  }
  close(fd);
}

void convertBench(benchmark::State& state, Shape shape, bool planar) {
  std::vector<float> in = noise(static_cast<size_t>(shape.frames * shape.channels), 1);
  auto convert = planar ? toMono16kPlanar : toMono16k;
  for (auto _ : state) {
    SampleBlock out = convert(in.data(), shape.frames, shape.channels, shape.rate);
    benchmark::DoNotOptimize(out.data());
  }
}

const char* kindName(ResamplerKind kind) {
  return kind == ResamplerKind::linear ? "linear" : "band-limited";
}

// Interleaved frames as strided planes, as a backend hands them.
struct Interleaved {
  explicit Interleaved(const std::vector<float>& samples, const Shape& shape) {
    for (int64_t c = 0; c < shape.channels; ++c) planes.push_back(samples.data() + c);
    view = {planes.data(), shape.frames, shape.channels, shape.channels};
  }
  std::vector<const float*> planes;
  FrameView view;
};

// One source's streaming conversion, block after block.
void sourceConvertBench(benchmark::State& state, Shape shape, ResamplerKind kind, double ppm) {
  std::vector<float> in = noise(static_cast<size_t>(shape.frames * shape.channels), 1);
  Interleaved frames(in, shape);
  SourceConverter converter(kind);
  SampleBlock out;
  for (auto _ : state) {
    converter.convert(frames.view, shape.rate, ppm, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// System block queued, then the microphone block mixed with it and written.
void pushPairBench(benchmark::State& state) {
  SampleBlock mic = noise(kLiveBlock, 2);
  SampleBlock sys = noise(kLiveBlock, 3);
  BenchMixer bench;
  AudioMixer& mixer = bench.mixer;
  for (auto _ : state) {
    mixer.pushSystem(sys);
    mixer.pushMic(mic);
  }
}

// The microphone has stalled: every push trims the full queue.
void pushSystemFullQueueBench(benchmark::State& state) {
  SampleBlock sys = noise(kLiveBlock, 3);
  BenchMixer bench;
  AudioMixer& mixer = bench.mixer;
  for (auto _ : state) mixer.pushSystem(sys);
}

void pushSystemOnlyBench(benchmark::State& state) {
  SampleBlock sys = noise(kLiveBlock, 3);
  BenchMixer bench;
  AudioMixer& mixer = bench.mixer;
  mixer.setSystemOnly(true);
  for (auto _ : state) mixer.pushSystem(sys);
}

void wavAppendBench(benchmark::State& state) {
  SampleBlock block = noise(kLiveBlock, 4);
  std::string path = scratchDir() + "/append.wav";
  auto writer = WavWriter::create(path, 16000);
  int64_t appended = 0;
  for (auto _ : state) {
    writer->append(block);
    if (++appended % kRotateEvery == 0) {
      state.PauseTiming();
      writer->close();
      writer = WavWriter::create(path, 16000);
      state.ResumeTiming();
    }
  }
  writer->close();
}

// One 20 ms block of each source as captured at 48 kHz stereo, converted by each
// source's own converter and mixed; with record, both recordings are written too.
void chainBench(benchmark::State& state, bool record, ResamplerKind kind) {
  const size_t n = static_cast<size_t>(kLive.frames * kLive.channels);
  std::vector<float> micIn = noise(n, 5);
  std::vector<float> sysIn = noise(n, 6);
  Interleaved micFrames(micIn, kLive);
  Interleaved sysFrames(sysIn, kLive);
  SourceConverter micConverter(kind);
  SourceConverter sysConverter(kind);
  SampleBlock micBlock;
  SampleBlock sysBlock;
  BenchMixer bench;
  AudioMixer& mixer = bench.mixer;
  if (record) mixer.startRecording(scratchDir());
  int64_t blocks = 0;
  for (auto _ : state) {
    sysConverter.convert(sysFrames.view, kLive.rate, mixer.systemRateCorrectionPpm(), sysBlock);
    mixer.pushSystem(sysBlock);
    micConverter.convert(micFrames.view, kLive.rate, 0.0, micBlock);
    mixer.pushMic(micBlock);
    if (record && ++blocks % kRotateEvery == 0) {
      state.PauseTiming();
      mixer.stopRecording();
      mixer.startRecording(scratchDir());
      state.ResumeTiming();
    }
  }
  mixer.stopRecording();
}

// On a shared machine the fastest repetition is the one least disturbed.
double fastest(const std::vector<double>& v) {
  return *std::min_element(v.begin(), v.end());
}

std::string copyName(size_t bytes) {
  return "memcpy/" + std::to_string(bytes) + "B";
}

// Registers a case and the copy of its input bytes that it is measured against.
void add(std::vector<CaseInfo>& cases, std::vector<size_t>& copies, const std::string& name,
         size_t inputBytes, double audioSeconds, double samples,
         std::function<void(benchmark::State&)> fn) {
  cases.push_back({name, copyName(inputBytes), audioSeconds, samples});
  benchmark::RegisterBenchmark(name.c_str(), fn)->ComputeStatistics("min", fastest);
  if (std::find(copies.begin(), copies.end(), inputBytes) == copies.end()) {
    copies.push_back(inputBytes);
    benchmark::RegisterBenchmark(copyName(inputBytes).c_str(), copyBench, inputBytes)
        ->ComputeStatistics("min", fastest);
  }
}

void addConversions(std::vector<CaseInfo>& cases, std::vector<size_t>& copies) {
  for (const Shape& s : kShapes) {
    auto samples = static_cast<double>(s.frames * s.channels);
    for (bool planar : {false, true}) {
      add(cases, copies, std::string(planar ? "toMono16kPlanar/" : "toMono16k/") + s.name,
          static_cast<size_t>(samples) * sizeof(float), static_cast<double>(s.frames) / s.rate,
          samples, [s, planar](benchmark::State& st) { convertBench(st, s, planar); });
    }
  }
  for (const Shape& s : kShapes) {
    auto samples = static_cast<double>(s.frames * s.channels);
    for (ResamplerKind kind : {ResamplerKind::linear, ResamplerKind::bandLimited}) {
      add(cases, copies, std::string("SourceConverter/") + kindName(kind) + "/" + s.name,
          static_cast<size_t>(samples) * sizeof(float), static_cast<double>(s.frames) / s.rate,
          samples, [s, kind](benchmark::State& st) { sourceConvertBench(st, s, kind, 0.0); });
    }
    add(cases, copies, std::string("SourceConverter/band-limited+300ppm/") + s.name,
        static_cast<size_t>(samples) * sizeof(float), static_cast<double>(s.frames) / s.rate,
        samples, [s](benchmark::State& st) {
          sourceConvertBench(st, s, ResamplerKind::bandLimited, 300.0);
        });
  }
  add(cases, copies, "i/ratio-only/48k-stereo-20ms",
      static_cast<size_t>(kLive.frames * kLive.channels) * sizeof(float),
      static_cast<double>(kLive.frames) / kLive.rate, kLiveBlock, divisionBench);
}

// The pushes, the WAV append and the system calls under them, per 20 ms block.
void addBlockCases(std::vector<CaseInfo>& cases, std::vector<size_t>& copies) {
  const double blockSeconds = static_cast<double>(kLiveBlock) / 16000.0;
  const size_t blockBytes = kLiveBlock * sizeof(float);
  add(cases, copies, "pushSystem+pushMic/20ms", 2 * blockBytes, blockSeconds, 2 * kLiveBlock,
      pushPairBench);
  add(cases, copies, "pushSystem/queue-full/20ms", blockBytes, blockSeconds, kLiveBlock,
      pushSystemFullQueueBench);
  add(cases, copies, "pushSystem/system-only/20ms", blockBytes, blockSeconds, kLiveBlock,
      pushSystemOnlyBench);
  add(cases, copies, "write(2)/640B-to-dev-null", blockBytes, blockSeconds, kLiveBlock,
      writeDevNullBench);
  add(cases, copies, "PcmOutput::write/640B-to-dev-null", blockBytes, blockSeconds, kLiveBlock,
      pcmOutputBench);
  add(cases, copies, "write(2)/640B-appended-to-file", blockBytes, blockSeconds, kLiveBlock,
      writeFileBench);
  add(cases, copies, "WavWriter::append/20ms", blockBytes, blockSeconds, kLiveBlock,
      wavAppendBench);
}

void addChains(std::vector<CaseInfo>& cases, std::vector<size_t>& copies) {
  const size_t chainBytes = 2 * static_cast<size_t>(kLive.frames * kLive.channels) * sizeof(float);
  const double chainSamples = 2.0 * static_cast<double>(kLive.frames * kLive.channels);
  const double liveSeconds = static_cast<double>(kLive.frames) / kLive.rate;
  for (ResamplerKind kind : {ResamplerKind::linear, ResamplerKind::bandLimited}) {
    const std::string chain = std::string("chain/") + kindName(kind) + "/48k-stereo-20ms/";
    add(cases, copies, chain + "pcm", chainBytes, liveSeconds, chainSamples,
        [kind](benchmark::State& st) { chainBench(st, false, kind); });
    add(cases, copies, chain + "pcm+wav", chainBytes, liveSeconds, chainSamples,
        [kind](benchmark::State& st) { chainBench(st, true, kind); });
    // The computing alone: the same chain without its one PCM write.
    cases.push_back({chain + "pcm", copyName(chainBytes), liveSeconds, chainSamples,
                     "PcmOutput::write/640B-to-dev-null",
                     std::string("chain compute, ") + kindName(kind) + " (pcm less its write)"});
  }
}

std::vector<CaseInfo> registerAll() {
  std::vector<CaseInfo> cases;
  std::vector<size_t> copies;
  addConversions(cases, copies);
  addBlockCases(cases, copies);
  addChains(cases, copies);
  return cases;
}

// Moves fd onto /dev/null and returns a stream on its original target.
std::ofstream divert(int fd) {
  int saved = dup(fd);
  int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, fd);
  close(devNull);
  return std::ofstream("/proc/self/fd/" + std::to_string(saved));
}

}  // namespace
}  // namespace mivex::bench

int main(int argc, char** argv) {
  using namespace mivex::bench;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  std::vector<CaseInfo> cases = registerAll();
  std::cout.flush();
  std::ofstream out = divert(STDOUT_FILENO);
  std::ofstream err = divert(STDERR_FILENO);
  RatioReporter reporter(cases);
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&err);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::filesystem::remove_all(scratchDir());
  return 0;
}
