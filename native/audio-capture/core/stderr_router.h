#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "annotated_mutex.h"
#include "core/std_streams.h"

namespace mivex {

// Standard error as the host reads it: one JSON object per line. Makes fd 2 a pipe and
// keeps the host's stream on a duplicate that only serve() writes. The tool's own lines
// (whole writes that start with {"type":") pass unchanged and in order; anything else
// that lands on fd 2, such as a client library's logging, becomes {"type":"warn","msg":…}
// lines. Nothing that writes into the pipe waits on the host: the pipe holds the backlog
// while the host does not read (up to 1 MiB), then LineBacklog keeps the lines that carry
// state and counts the others, which the router hands on once it has read the pipe to its
// end. Sanitizer reports go straight to the host's stream.
// The router has no thread: its owner waits on wakeFd() and calls serve() (main, beside
// the PCM it serves); finish() and the destructor serve on their caller's thread.
class StderrRouter {
 public:
  explicit StderrRouter(HostGone& hostGone);
  // Puts the host's stream back on fd 2 once what waits has been handed on, or the host
  // has taken nothing for a while.
  ~StderrRouter();
  StderrRouter(const StderrRouter&) = delete;
  StderrRouter& operator=(const StderrRouter&) = delete;

  // Readable while serve() has work: lines in the pipe, or the host takes what waits.
  // -1 when fd 2 is not routed.
  int wakeFd() const { return wakeFd_; }
  // Reads the pipe and writes what the host takes now; never waits. Any thread, one
  // round at a time.
  void serve() EXCLUDES(serveLock_);

  // Serves until every line written so far has reached the host, or the host has taken
  // nothing for patience. For the end of the process.
  void finish(std::chrono::milliseconds patience) EXCLUDES(serveLock_);

 private:
  // One round; false once there is nothing more to do (the pipe closed and emptied).
  bool serveRound() REQUIRES(serveLock_);
  void readPipe() REQUIRES(serveLock_);
  // Writes what the host takes now from the front of out_; false when the host has gone.
  bool writeToHost() REQUIRES(serveLock_);
  // Asks wakeFd_ for what serve() waits on now.
  void watchFor() REQUIRES(serveLock_);
  void watch(int fd, bool& watched, bool wanted, uint32_t events) REQUIRES(serveLock_);
  // Waits at most ms (-1: no limit) for the pipe or the host, without serveLock_ held
  // meanwhile; what poll returned.
  int waitForWork(int ms) REQUIRES(serveLock_);
  // Tells a host gone, without serveLock_ held meanwhile.
  void reportHostGone() REQUIRES(serveLock_);
  // Everything written so far has reached the host.
  bool handedOn() REQUIRES(serveLock_);

  HostGone& hostGone_;
  int hostFd_ = -1;
  int pipeRead_ = -1;
  int wakeFd_ = -1;  // epoll of pipeRead_ and hostFd_
  Mutex serveLock_;
  std::string pending_ GUARDED_BY(serveLock_);  // an incomplete line
  std::string out_ GUARDED_BY(serveLock_);      // for the host
  bool pipeOpen_ GUARDED_BY(serveLock_) = true;
  bool hostTakes_ GUARDED_BY(serveLock_) = true;
  bool hostGoneSeen_ GUARDED_BY(serveLock_) = false;
  bool watchesPipe_ GUARDED_BY(serveLock_) = false;
  bool watchesHost_ GUARDED_BY(serveLock_) = false;
  bool hostPollable_ = false;  // a regular file cannot be watched; it is always writable
  std::chrono::steady_clock::time_point progress_ GUARDED_BY(serveLock_);
};

// What the host gets for the complete lines at the front of buffer, which keeps an
// incomplete last line for later (unless it is implausibly long).
std::string takeRoutedLines(std::string& buffer);

}  // namespace mivex
