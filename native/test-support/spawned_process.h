#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivex::test {

struct SpawnOptions {
  std::vector<std::string> argv = {};      // argv[0] is looked up in PATH
  std::vector<std::string> setEnv = {};    // "NAME=value", over the test's own environment
  std::vector<std::string> unsetEnv = {};  // names
  bool ownProcessGroup = false;            // so that a kill ends wrappers and what they started
  bool shareError = false;                 // standard error stays the test's own; error() is empty
};

// A child process with its three standard streams on pipes, read without threads
// by the one test thread that uses it. The child starts with default signal
// actions and no blocked signals, as from a shell. The destructor kills and reaps
// a child still running.
class SpawnedProcess {
 public:
  using Milliseconds = std::chrono::milliseconds;

  // Throws std::runtime_error when the pipes or the spawn fail.
  explicit SpawnedProcess(const SpawnOptions& options);
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Writes all of bytes to standard input, blocking; false when the child no longer reads.
  bool write(std::string_view bytes);
  void closeInput();
  // Shrinks the standard output pipe to `bytes` (a page at least), so that a child
  // that writes more than that without being read blocks sooner.
  void limitOutputPipe(int bytes);
  // Closes our reading end of standard error, as a host that goes away does.
  void closeError();
  void signal(int sig);

  // Reads until ready() holds, both streams have ended, or the limit passes;
  // returns ready().
  bool readUntil(const std::function<bool()>& ready, Milliseconds limit);
  // Waits for the exit, reading both streams to their end, and returns the wait
  // status; none when the limit passed, and the child (its group when it has one)
  // was killed.
  std::optional<int> waitForExit(Milliseconds limit);

  const std::string& output() const { return out_; }
  const std::string& error() const { return err_; }

 private:
  // Reads whatever is ready within the wait; false once both streams have ended.
  bool pump(Milliseconds wait);
  void kill();

  pid_t pid_ = -1;
  int in_ = -1, outFd_ = -1, errFd_ = -1;
  std::string out_, err_;
  bool group_ = false;
  std::optional<int> status_;  // once reaped
  bool killed_ = false;        // by waitForExit's limit
};

// The complete lines of text, each without its line feed.
std::vector<std::string> completeLines(const std::string& text);

}  // namespace mivex::test
