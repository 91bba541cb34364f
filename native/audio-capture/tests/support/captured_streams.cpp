#include "support/captured_streams.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>

namespace mivex::test {
namespace {

int makeTempFile() {
  char name[] = "/tmp/mivex-captured-XXXXXX";
  int fd = mkstemp(name);
  if (fd < 0) std::abort();
  unlink(name);
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, offset);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    offset += n;
  }
}

}  // namespace

CapturedStreams::CapturedStreams()
    : savedOut_(dup(STDOUT_FILENO)),
      savedErr_(dup(STDERR_FILENO)),
      outFile_(makeTempFile()),
      errFile_(makeTempFile()) {
  fflush(stdout);
  fflush(stderr);
  dup2(outFile_, STDOUT_FILENO);
  dup2(errFile_, STDERR_FILENO);
}

CapturedStreams::~CapturedStreams() {
  fflush(stdout);
  fflush(stderr);
  dup2(savedOut_, STDOUT_FILENO);
  dup2(savedErr_, STDERR_FILENO);
  for (int fd : {savedOut_, savedErr_, outFile_, errFile_}) close(fd);
}

std::string CapturedStreams::stdoutBytes() const {
  return readAll(outFile_);
}

std::string CapturedStreams::stderrText() const {
  return readAll(errFile_);
}

std::vector<std::string> CapturedStreams::stderrLines() const {
  std::vector<std::string> lines;
  std::istringstream in(stderrText());
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace mivex::test
