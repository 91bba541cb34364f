#pragma once

#include <optional>
#include <string>

namespace mivex {

// Reads lines from a file descriptor, blocking. A line ends at a line feed, which
// is removed together with one carriage return before it; a last line without a
// line feed still counts. Returns none at the end of input or on a read error.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> readLine();

 private:
  bool fill();

  int fd_;
  std::string pending_;
  bool ended_ = false;
};

}  // namespace mivex
