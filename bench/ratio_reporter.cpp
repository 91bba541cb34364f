/*
 * Collects CPU times while the benchmarks run and prints the comparison table once they have
 * finished. ReportRuns files each time in seconds under the benchmark's function name, and
 * Finalize looks those names up through cpuSeconds. The case names must therefore match the
 * registered names exactly, or their rows drop out.
 */
#include "ratio_reporter.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <thread>

namespace mivex::bench {

// The fastest of the repetitions when there are any, single runs otherwise.
void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  ConsoleReporter::ReportRuns(runs);
  for (const Run& run : runs) {
    if (run.error_occurred) continue;
    const std::string& name = run.run_name.function_name;
    if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "min") {
      // The adjusted time is per iteration in the run's own unit, so dividing by the multiplier
      // gives seconds: 500 ns / 1e9 = 5e-7.
      fastestCpuSeconds_[name] =
          run.GetAdjustedCPUTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
    } else if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
      cpuSecondsPerIteration_[name].push_back(run.cpu_accumulated_time /
                                              static_cast<double>(run.iterations));
    }
  }
}

double RatioReporter::cpuSeconds(const std::string& name) const {
  if (auto fastest = fastestCpuSeconds_.find(name); fastest != fastestCpuSeconds_.end()) {
    return fastest->second;
  }
  auto it = cpuSecondsPerIteration_.find(name);
  if (it == cpuSecondsPerIteration_.end()) return 0.0;
  std::vector<double> v = it->second;
  std::sort(v.begin(), v.end());
  // With an even count this takes the upper middle value, index 2 of 4.
  return v[v.size() / 2];
}

void RatioReporter::Finalize() {
  std::ostream& out = GetOutputStream();
  char line[256];
  std::snprintf(line, sizeof line, "\n%-44s %14s %12s %14s %9s\n", "case (one core, CPU time)",
                "samples/s", "x realtime", "copy x rt", "vs copy");
  out << line;
  for (const CaseInfo& c : cases_) {
    double t = cpuSeconds(c.name);
    if (!c.minus.empty()) t -= cpuSeconds(c.minus);
    // Skips cases that were filtered out or failed, and differences lost in noise, before t
    // becomes a divisor.
    if (t <= 0.0) continue;
    double copy = cpuSeconds(c.copyName);
    double copyRealtime = copy > 0.0 ? c.audioSeconds / copy : 0.0;
    // A 0.02 s block taking 1e-5 s shows 2000 times real time; against a copy of 1e-6 s it shows
    // 10.00x.
    std::snprintf(line, sizeof line, "%-44s %14.4g %12.0f %14.0f %8.2fx\n",
                  (c.minus.empty() ? c.name : c.label).c_str(), c.samples / t, c.audioSeconds / t,
                  copyRealtime, copy > 0.0 ? t / copy : 0.0);
    out << line;
  }
  std::snprintf(line, sizeof line, "(%u hardware threads; vs copy = time / memcpy of the input)\n",
                std::thread::hardware_concurrency());
  out << line;
  ConsoleReporter::Finalize();
}

}  // namespace mivex::bench
