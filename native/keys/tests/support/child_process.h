#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mivex::test {

// A child process with its three standard streams on pipes, read without threads.
// Used by one test thread.
class ChildProcess {
 public:
  struct Options {
    std::vector<std::string> argv = {};
    std::vector<std::string> setEnv = {};    // "NAME=value"
    std::vector<std::string> unsetEnv = {};  // names
    bool inputAtEnd = false;                 // start with standard input already closed
  };

  explicit ChildProcess(const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Complete output lines so far, waiting up to `seconds` until there are `count`.
  std::vector<std::string> waitForLines(size_t count, double seconds);
  void writeInput(std::string_view bytes);
  void closeInput();
  // Exit status, or -1 after killing a child that did not end within `seconds`.
  int waitForExit(double seconds);
  // Everything the child has written on standard error so far.
  const std::string& errorText() const { return err_; }
  std::vector<std::string> lines() const;

 private:
  void pump(double seconds);

  int pid_ = -1;
  int in_ = -1, out_ = -1, errFd_ = -1;
  std::string out_text_, err_;
  int status_ = -2;
};

}  // namespace mivex::test
