#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "test-support/spawned_process.h"

namespace mivex::test {

// Runs the built audio tool (path in MIVEX_AUDIO_BIN) with pipes on its three
// standard streams and extra environment variables.
class ToolProcess {
 public:
  explicit ToolProcess(const std::map<std::string, std::string>& extraEnv = {});

  pid_t pid() const { return process_.pid(); }
  // Throws when the tool no longer reads.
  void send(std::string_view text);
  void closeStdin();
  // Closes our reading end, as a host that goes away does.
  void closeStderr();
  void signal(int sig);

  // Reads until a standard-error line equals line; false after the limit.
  bool waitForLine(const std::string& line,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the exit, reading both streams to their end; kills the tool after the
  // limit. Returns the wait status, -1 when the tool had to be killed.
  int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

  std::vector<std::string> stderrLines() const { return completeLines(process_.error()); }
  const std::string& stderrText() const { return process_.error(); }
  const std::string& stdoutBytes() const { return process_.output(); }

 private:
  SpawnedProcess process_;
};

}  // namespace mivex::test
