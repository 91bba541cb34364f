#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>

#include "annotated_mutex.h"

namespace mivex {

// Where audio was lost: a source's own samples, or PCM the host did not read in time.
enum class DropSource { mic, system, output };

// Counts lost audio in 16 kHz samples and reports it as
// {"type":"warn","msg":"audio_dropped source=S samples=N"}, at most one line per
// source a second while the loss lasts. add() may run on any thread and never
// blocks; reportDue() runs on the audio path, which calls it once per block.
class DropReporter {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  explicit DropReporter(Clock clock = std::chrono::steady_clock::now);

  void add(DropSource source, int64_t samples);
  // Writes the lines whose second has passed; cheap when nothing was lost. Leaves
  // them for later while reportAll() runs.
  void reportDue();
  // Writes every loss counted so far, whatever the time; when it returns, no line of
  // those losses is still to come. May wait for a reportDue() that is writing.
  void reportAll();
  // The total ever counted for a source (tests, debug lines).
  int64_t total(DropSource source) const;

 private:
  static constexpr size_t kSources = 3;

  void report(bool all);
  // Writes the lines that are due, or all of them.
  void writeLines(bool all) REQUIRES(reportLock_);

  Clock clock_;
  std::array<std::atomic<int64_t>, kSources> pending_{};
  std::array<std::atomic<int64_t>, kSources> total_{};
  Mutex reportLock_;  // held to pick the lines and write them
  std::array<std::chrono::steady_clock::time_point, kSources> lastReport_ GUARDED_BY(reportLock_){};
};

}  // namespace mivex
