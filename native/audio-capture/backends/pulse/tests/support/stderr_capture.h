#pragma once

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace mivex::test {

// Sends standard error, where the status lines go, into a file for its lifetime, and
// leaves standard output to the test framework, so failures stay visible.
class StderrCapture {
 public:
  StderrCapture() {
    char pattern[] = "/tmp/mivex-stderr-XXXXXX";
    const int fd = mkstemp(pattern);
    path_ = pattern;
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() {
    dup2(saved_, 2);
    close(saved_);
    unlink(path_.c_str());
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // The lines holding a "warn" status line, so far.
  std::vector<std::string> warnings() const {
    std::ifstream in(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);)
      if (line.find("\"type\":\"warn\"") != std::string::npos) out.push_back(line);
    return out;
  }

  // Waits up to five seconds for the first warning and a little longer for any that
  // would follow it, then times stop(): how long a stop takes once a source is lost.
  template <typename Stop>
  std::chrono::steady_clock::duration timeStopAfterWarning(Stop&& stop) const {
    using namespace std::chrono_literals;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (warnings().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(200ms);
    const auto begin = std::chrono::steady_clock::now();
    stop();
    return std::chrono::steady_clock::now() - begin;
  }

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace mivex::test
