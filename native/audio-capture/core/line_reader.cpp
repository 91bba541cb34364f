#include "core/line_reader.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace mivex {

bool LineReader::fill() {
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> LineReader::readLine() {
  size_t scanned = 0;
  for (;;) {
    size_t newline = pending_.find('\n', scanned);
    if (newline != std::string::npos) {
      std::string line = pending_.substr(0, newline);
      pending_.erase(0, newline + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    scanned = pending_.size();
    if (ended_ || !fill()) {
      ended_ = true;
      if (pending_.empty()) return std::nullopt;
      return std::exchange(pending_, {});
    }
  }
}

}  // namespace mivex
