#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>

namespace mivex {

// Reads lines from a file descriptor, blocking. A line ends at a line feed, which
// is removed together with one carriage return before it; a last line without a
// line feed still counts. Returns none at the end of input or on a read error.
// Memory stays bounded whatever arrives: of a line longer than maxLineBytes the
// first maxLineBytes are kept, cut back so that no UTF-8 sequence is split, and
// the rest up to the line feed is read and discarded.
class LineReader {
 public:
  LineReader(int fd, size_t maxLineBytes);
  std::optional<std::string> readLine();

 private:
  bool fill();
  std::string finish(std::string line, bool lineFeed, bool discarded) const;

  int fd_;
  size_t maxLineBytes_;
  std::array<char, 16 * 1024> buffer_;
  size_t begin_ = 0;  // unread bytes are buffer_[begin_, end_)
  size_t end_ = 0;
  bool ended_ = false;
};

}  // namespace mivex
