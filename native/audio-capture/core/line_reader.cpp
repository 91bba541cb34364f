#include "core/line_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mivex {
namespace {

bool isUtf8Continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The length of the sequence a lead byte starts; 1 for any other byte.
size_t utf8SequenceLength(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

// Where to cut text (longer than limit) so that a sequence running across limit is
// dropped whole; a sequence has at most three continuation bytes after its lead.
size_t utf8CutPoint(const std::string& text, size_t limit) {
  size_t cut = limit;
  while (cut > 0 && limit - cut < 3 && isUtf8Continuation(text[cut])) --cut;
  return cut + utf8SequenceLength(text[cut]) > limit ? cut : limit;
}

}  // namespace

LineReader::LineReader(int fd, size_t maxLineBytes) : fd_(fd), maxLineBytes_(maxLineBytes) {}

bool LineReader::fill() {
  for (;;) {
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    begin_ = 0;
    end_ = static_cast<size_t>(n);
    return true;
  }
}

std::optional<std::string> LineReader::readLine() {
  // One byte beyond the limit is kept, for the carriage return a full line may end with.
  const size_t keep = maxLineBytes_ + 1;
  std::string line;
  bool discarded = false;
  bool any = false;
  for (;;) {
    if (begin_ == end_ && (ended_ || !fill())) {
      ended_ = true;
      if (!any) return std::nullopt;
      return finish(std::move(line), false, discarded);
    }
    const char* start = buffer_.data() + begin_;
    const size_t available = end_ - begin_;
    const auto* newline = static_cast<const char*>(std::memchr(start, '\n', available));
    const size_t length = newline ? static_cast<size_t>(newline - start) : available;
    const size_t taken = std::min(length, keep - line.size());
    line.append(start, taken);
    discarded = discarded || taken < length;
    any = true;
    begin_ += length;
    if (newline) {
      ++begin_;
      return finish(std::move(line), true, discarded);
    }
  }
}

std::string LineReader::finish(std::string line, bool lineFeed, bool discarded) const {
  if (lineFeed && !discarded && !line.empty() && line.back() == '\r') line.pop_back();
  if (line.size() > maxLineBytes_) line.resize(utf8CutPoint(line, maxLineBytes_));
  return line;
}

}  // namespace mivex
