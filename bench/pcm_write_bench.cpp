// How long the audio path's PCM write takes, with a host that keeps up and with one
// that reads slower than real time, so that the serving thread drains a backlog the
// whole time. Each write is timed on its own; the counters give the distribution.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "core/drop_reporter.h"
#include "core/pcm_output.h"
#include "core/std_streams.h"
#include "support/pcm_serving_thread.h"

namespace mivex::bench {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kBlockBytes = 640;  // 20 ms at 16 kHz
constexpr auto kWriteEvery = std::chrono::microseconds(20);

// The host's end of a pipe. A slow host alternates: it reads nothing for a while, then
// as fast as it can, so the serving thread has a full buffer to drain each time.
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
          resumed_.store(phase.time_since_epoch().count());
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
  // While the serving thread drains the backlog of the last stall.
  bool draining(Clock::time_point now) const {
    return now.time_since_epoch().count() - resumed_.load() < kDrainNanos;
  }

 private:
  // 10 s of PCM reach a pipe read at full speed in well under this.
  static constexpr int64_t kDrainNanos = 5'000'000;

  int fds_[2];
  std::atomic<bool> done_{false};
  std::atomic<int64_t> resumed_{0};
  std::thread reader_;
};

void reportDistribution(benchmark::State& state, const std::string& prefix,
                        std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[static_cast<size_t>(q * (micros.size() - 1))]; };
  state.counters[prefix + "p50_us"] = at(0.50);
  state.counters[prefix + "p99_us"] = at(0.99);
  state.counters[prefix + "max_us"] = micros.back();
  state.counters[prefix + "writes"] = static_cast<double>(micros.size());
}

// Blocks at 32 MB/s, so the buffer fills within each 50 ms that the slow host stalls.
void BM_PcmWrite(benchmark::State& state) {
  const bool slowHost = state.range(0) != 0;
  ReadingHost host(std::chrono::milliseconds(slowHost ? 50 : 0));
  DropReporter drops;
  HostGone hostGone;
  std::vector<double> micros;
  std::vector<double> draining;  // the writes made while a backlog was drained
  micros.reserve(static_cast<size_t>(state.max_iterations));
  const std::vector<uint8_t> block(kBlockBytes, 0x11);
  {
    PcmOutput output(host.writeEnd(), drops, hostGone);
    test::PcmServingThread serving(output);
    auto next = Clock::now();
    for (auto _ : state) {
      const auto start = Clock::now();
      output.write(block.data(), block.size());
      const auto end = Clock::now();
      const double took = std::chrono::duration<double, std::micro>(end - start).count();
      micros.push_back(took);
      if (slowHost && host.draining(start)) draining.push_back(took);
      next += kWriteEvery;
      while (Clock::now() < next) {
      }
    }
  }
  reportDistribution(state, "", micros);
  reportDistribution(state, "drain_", draining);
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
