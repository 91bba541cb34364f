#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "test-support/spawned_process.h"

namespace mivex::test {

// A child process in a process group of its own with its three standard streams
// on pipes. Used by one test thread.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv = {};
    std::vector<std::string> setEnv = {};    // "NAME=value"
    std::vector<std::string> unsetEnv = {};  // names
    bool inputAtEnd = false;                 // start with standard input already closed
  };

  explicit ChildProcess(const Options& options);

  // Complete output lines so far, waiting up to `seconds` until there are `count`.
  std::vector<std::string> waitForLines(size_t count, double seconds);
  void writeInput(std::string_view bytes);
  void closeInput();
  void limitOutputPipe(int bytes) { process_.limitOutputPipe(bytes); }
  // Exit status (128 + the signal's number when a signal ended it), or -1 after
  // killing a child that did not end within `seconds`.
  int waitForExit(double seconds);
  // Everything the child has written on standard error so far.
  const std::string& errorText() const { return process_.error(); }
  std::vector<std::string> lines() const { return completeLines(process_.output()); }
  pid_t pid() const { return process_.pid(); }

 private:
  SpawnedProcess process_;
};

}  // namespace mivex::test
