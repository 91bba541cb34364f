#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mivex::test {

// Runs the built audio tool (path in MIVEX_AUDIO_BIN) with pipes on its three
// standard streams and extra environment variables.
class ToolProcess {
 public:
  explicit ToolProcess(const std::map<std::string, std::string>& extraEnv = {});
  ~ToolProcess();
  ToolProcess(const ToolProcess&) = delete;
  ToolProcess& operator=(const ToolProcess&) = delete;

  void send(std::string_view text);
  void closeStdin();
  // Closes our reading end, as a host that goes away does.
  void closeStderr();
  void signal(int sig);

  // Reads until a standard-error line equals line; false after the limit.
  bool waitForLine(const std::string& line,
                   std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the exit, reading both streams to their end; kills the tool after the limit.
  // Returns the wait status.
  int waitForExit(std::chrono::milliseconds limit = std::chrono::seconds(10));

  const std::vector<std::string>& stderrLines() const { return lines_; }
  const std::string& stderrText() const { return errText_; }
  const std::string& stdoutBytes() const { return outBytes_; }

 private:
  // Reads whatever is ready within the wait; false once both streams have ended.
  bool pump(std::chrono::milliseconds wait);
  void splitLines();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string outBytes_;
  std::string errText_;
  std::vector<std::string> lines_;
  size_t splitAt_ = 0;
};

}  // namespace mivex::test
