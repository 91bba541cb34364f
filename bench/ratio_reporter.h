#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace mivex::bench {

// What one benchmark handles per iteration, so its time can be turned into
// rates and compared with copying the same input bytes.
struct CaseInfo {
  std::string name;
  std::string copyName;  // the memcpy benchmark of the same input size
  double audioSeconds;   // seconds of audio per iteration
  double samples;        // input samples per iteration
  // A row of its own is name's time less this benchmark's (a cost taken out).
  std::string minus = {};
  std::string label = {};  // the row's text when minus is set
};

// Console output as usual, then one table of samples per CPU second, times
// real time and the ratio to the copy limit, all from this one run.
// Runs on the benchmark thread only.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<CaseInfo> cases) : cases_(std::move(cases)) {}

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  // CPU seconds per iteration of a benchmark (the fastest repetition, else the
  // median run), or 0 when it did not run.
  double cpuSeconds(const std::string& name) const;

  std::vector<CaseInfo> cases_;
  std::map<std::string, std::vector<double>> cpuSecondsPerIteration_;
  std::map<std::string, double> fastestCpuSeconds_;
};

}  // namespace mivex::bench
