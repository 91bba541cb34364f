#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <string>
#include <string_view>
#include <thread>

#include "annotated_mutex.h"
#include "core/std_streams.h"

namespace mivex {

// Standard error as the host reads it: one JSON object per line. Makes fd 2 a pipe that
// a thread of its own reads, and keeps the host's stream on a duplicate that only this
// thread writes. The tool's own lines (whole writes that start with {"type":") pass
// unchanged and in order; anything else that lands on fd 2, such as a client library's
// logging, becomes {"type":"warn","msg":…} lines. Nothing that writes into the pipe waits
// on the host: the pipe holds the backlog while the host does not read (up to 1 MiB),
// then LineBacklog keeps the lines that carry state and counts the others, which the
// router hands on once it has read the pipe to its end. Sanitizer reports go straight
// to the host's stream.
class StderrRouter {
 public:
  explicit StderrRouter(HostGone& hostGone);
  // Puts the host's stream back on fd 2 once what waits has been handed on.
  ~StderrRouter();
  StderrRouter(const StderrRouter&) = delete;
  StderrRouter& operator=(const StderrRouter&) = delete;

  // Waits until every line written so far has reached the host, or the host has taken
  // nothing for patience. For the end of the process.
  void finish(std::chrono::milliseconds patience);

 private:
  void run();
  void readPipe(std::string& pending, std::string& out, bool& pipeOpen, char* buf, size_t size);
  // Writes what the host takes now from the front of out; false when the host has gone.
  bool writeToHost(std::string& out);
  void setBusy(bool busy);
  void noteProgress();

  HostGone& hostGone_;
  int hostFd_ = -1;
  int pipeRead_ = -1;
  Mutex lock_;
  std::condition_variable moved_;        // with lock_
  bool busy_ GUARDED_BY(lock_) = false;  // holds read text
  std::chrono::steady_clock::time_point progress_ GUARDED_BY(lock_);
  std::thread thread_;
};

// What the host gets for the complete lines at the front of buffer, which keeps an
// incomplete last line for later (unless it is implausibly long).
std::string takeRoutedLines(std::string& buffer);

}  // namespace mivex
