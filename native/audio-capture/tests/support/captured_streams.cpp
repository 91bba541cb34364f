/*
 * Captures what the process writes to standard output and error by pointing descriptors 1 and 2 at
 * temporary files, and reads those files back as bytes, lines or samples. Construction redirects
 * and destruction restores, so the capture lasts as long as the object. Working on descriptors
 * also catches writes that bypass stdio.
 */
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
  // The open descriptor keeps the nameless file alive, and it vanishes on close, even after a
  // crash.
  unlink(name);
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  off_t offset = 0;
  for (;;) {
    // pread leaves the file position alone. The redirected stream shares that position, so moving
    // it would misplace later writes.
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
  // Text buffered before the capture belongs to the real streams, so it is flushed before the
  // switch.
  fflush(stdout);
  fflush(stderr);
  dup2(outFile_, STDOUT_FILENO);
  dup2(errFile_, STDERR_FILENO);
}

CapturedStreams::~CapturedStreams() {
  // Flushed while still redirected, or captured text would come out on the real streams.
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

std::vector<int16_t> int16Samples(const std::string& bytes) {
  // An odd last byte is ignored: 5 bytes give 2 samples.
  std::vector<int16_t> samples(bytes.size() / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    auto lo = static_cast<uint8_t>(bytes[2 * i]);
    auto hi = static_cast<uint8_t>(bytes[2 * i + 1]);
    // Low byte first: 01 80 becomes 0x8001, which is -32767.
    samples[i] = static_cast<int16_t>(lo | (hi << 8));
  }
  return samples;
}

CapturedOutput take(std::optional<CapturedStreams>& streams) {
  // Both must be read before the reset, which closes the files. The optional has to hold a
  // capture.
  CapturedOutput out{streams->stdoutBytes(), streams->stderrLines()};
  streams.reset();
  return out;
}

}  // namespace mivex::test
