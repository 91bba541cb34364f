// How long the audio path's PCM write takes, with a host that keeps up and with one
// that reads slower than real time, so that the writer thread drains a backlog the
// whole time. Each write is timed on its own; the counters give the distribution.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/drop_reporter.h"
#include "core/pcm_output.h"
#include "core/std_streams.h"

namespace mivex::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlockBytes = 640;  // 20 ms at 16 kHz
constexpr auto kWriteEvery = std::chrono::microseconds(20);

// The host's end of a pipe. A slow host alternates: it reads nothing for a while, then
// as fast as it can, so the writer thread has a full buffer to drain each time.
class ReadingHost {
 public:
  explicit ReadingHost(std::chrono::milliseconds stall) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) std::abort();
    ::fcntl(fds_[1], F_SETPIPE_SZ, 65536);
    reader_ = std::thread([this, stall] {
      std::vector<uint8_t> buf(65536);
      auto phase = Clock::now();
      while (!done_.load()) {
        if (stall.count() > 0 && Clock::now() - phase > stall) {
          std::this_thread::sleep_for(stall);
          phase = Clock::now();
        }
        if (::read(fds_[0], buf.data(), buf.size()) <= 0) return;
      }
    });
  }
  ~ReadingHost() {
    done_.store(true);
    ::close(fds_[1]);
    reader_.join();
    ::close(fds_[0]);
  }
  int writeEnd() const { return fds_[1]; }

 private:
  int fds_[2];
  std::atomic<bool> done_{false};
  std::thread reader_;
};

void reportDistribution(benchmark::State& state, std::vector<double>& micros) {
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["p999_us"] = at(0.999);
  state.counters["max_us"] = micros.back();
}

// Blocks at 32 MB/s, so the buffer fills within each 50 ms that the slow host stalls.
void BM_PcmWrite(benchmark::State& state) {
  const bool slowHost = state.range(0) != 0;
  ReadingHost host(std::chrono::milliseconds(slowHost ? 50 : 0));
  DropReporter drops;
  HostGone hostGone;
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(state.max_iterations));
  const std::vector<uint8_t> block(kBlockBytes, 0x11);
  {
    PcmOutput output(host.writeEnd(), drops, hostGone);
    auto next = Clock::now();
    for (auto _ : state) {
      const auto start = Clock::now();
      output.write(block.data(), block.size());
      const auto end = Clock::now();
      micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      next += kWriteEvery;
      while (Clock::now() < next) {
      }
    }
  }
  reportDistribution(state, micros);
}
BENCHMARK(BM_PcmWrite)
    ->ArgName("slowHost")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(100000)
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mivex::bench

BENCHMARK_MAIN();
