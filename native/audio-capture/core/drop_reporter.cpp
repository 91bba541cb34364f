/*
 * Counts the samples lost per source and tells them in warn lines. add touches atomics alone, so
 * it takes no lock; each line empties the source's pending count, while its total keeps growing.
 * reportDue holds a source to one line per interval, and reportAll writes what is pending whatever
 * the time.
 */
#include "core/drop_reporter.h"

#include <string>
#include <utility>

#include "core/status_log.h"

namespace mivex {
namespace {

constexpr auto kReportInterval = std::chrono::seconds(1);

const char* nameOf(size_t source) {
  // Indexed by DropSource's numeric value, so the order here must follow that enum.
  static constexpr const char* kNames[] = {"mic", "system", "output"};
  return kNames[source];
}

}  // namespace

DropReporter::DropReporter(Clock clock) : clock_(std::move(clock)) {}

void DropReporter::add(DropSource source, int64_t samples) {
  if (samples <= 0) return;
  const auto i = static_cast<size_t>(source);
  pending_[i].fetch_add(samples, std::memory_order_relaxed);
  total_[i].fetch_add(samples, std::memory_order_relaxed);
}

void DropReporter::reportDue() {
  bool any = false;
  for (size_t i = 0; i < kSources; ++i) any |= pending_[i].load(std::memory_order_relaxed) > 0;
  if (any) report(false);
}

void DropReporter::reportAll() {
  report(true);
}

// The lines are written under the lock, so that none picked here comes after a
// reportAll() that found nothing left.
void DropReporter::report(bool all) {
  if (all) {
    MutexLock guard(reportLock_);
    writeLines(true);
  } else if (reportLock_.tryLock()) {  // the audio path never waits for a line
    writeLines(false);
    reportLock_.unlock();
  }
}

void DropReporter::writeLines(bool all) {
  const auto now = clock_();
  for (size_t i = 0; i < kSources; ++i) {
    if (pending_[i].load(std::memory_order_relaxed) == 0) continue;
    // A source's first loss is told at once, its lastReport_ still being the default. After a line
    // at 5.0 s, 100 samples lost at 5.3 and 50 at 5.8 stay pending until a call from 6.0 on writes
    // 150.
    if (!all && lastReport_[i] != std::chrono::steady_clock::time_point{} &&
        now - lastReport_[i] < kReportInterval)
      continue;
    const int64_t due = pending_[i].exchange(0, std::memory_order_relaxed);
    lastReport_[i] = now;
    if (due > 0)
      log("warn",
          std::string("audio_dropped source=") + nameOf(i) + " samples=" + std::to_string(due));
  }
}

int64_t DropReporter::total(DropSource source) const {
  return total_[static_cast<size_t>(source)].load(std::memory_order_relaxed);
}

}  // namespace mivex
