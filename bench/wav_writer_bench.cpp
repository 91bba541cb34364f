// What a recording costs per second of 16 kHz audio: the appends on the audio path
// and, in process CPU time, the writer thread's batched writes and size updates,
// beside one write(2) per 20 ms block (what an append used to cost on the audio path).
// Run: build/bin/mivex-bench-wav-writer [--benchmark_repetitions=5]

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/wav_writer.h"

namespace {

constexpr size_t kBlock = 320;  // 20 ms at 16 kHz
constexpr int kBlocksPerSecond = 50;
constexpr int kSecondsPerFile = 120;  // files stay a few MB

// Removed with its files when the benchmark ends.
struct ScratchDir {
  ScratchDir() {
    path = (std::filesystem::temp_directory_path() / "mivex-wav-bench-XXXXXX").string();
    if (mkdtemp(path.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
  }
  ~ScratchDir() { std::filesystem::remove_all(path); }
  std::string path;
};

const std::string& scratchDir() {
  static ScratchDir dir;
  return dir.path;
}

// On the audio path: one second of appends, which only queue.
void appendSecond(benchmark::State& state) {
  const mivex::SampleBlock block(kBlock, 0.25f);
  const std::string path = scratchDir() + "/append.wav";
  auto writer = mivex::WavWriter::create(path, 16000);
  int seconds = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBlocksPerSecond; ++i) writer->append(block);
    if (++seconds % kSecondsPerFile == 0) {
      state.PauseTiming();
      writer->close();
      writer = mivex::WavWriter::create(path, 16000);
      state.ResumeTiming();
    }
  }
  writer->close();
}

// The old way, for comparison: each block's bytes written to the file at once.
void writePerBlockSecond(benchmark::State& state) {
  const std::vector<char> bytes(2 * kBlock);
  const std::string path = scratchDir() + "/raw.bin";
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int seconds = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBlocksPerSecond; ++i)
      benchmark::DoNotOptimize(::write(fd, bytes.data(), bytes.size()));
    if (++seconds % kSecondsPerFile == 0) {
      state.PauseTiming();
      ftruncate(fd, 0);
      lseek(fd, 0, SEEK_SET);
      state.ResumeTiming();
    }
  }
  close(fd);
}

}  // namespace

// Wall time on the calling thread: what the audio path waits.
BENCHMARK(appendSecond)->Name("audio path/WavWriter::append x50 (1 s)");
BENCHMARK(writePerBlockSecond)->Name("audio path/write(2) 640 B x50 (1 s)");
// Process CPU time: the writer thread's disk work is counted too.
BENCHMARK(appendSecond)->Name("process CPU/WavWriter::append x50 (1 s)")->MeasureProcessCPUTime();
BENCHMARK(writePerBlockSecond)
    ->Name("process CPU/write(2) 640 B x50 (1 s)")
    ->MeasureProcessCPUTime();

BENCHMARK_MAIN();
