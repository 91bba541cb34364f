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

 private:
  std::string path_;
  int saved_ = -1;
};

}  // namespace mivex::test
