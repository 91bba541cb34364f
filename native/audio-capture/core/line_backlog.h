#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

#include "annotated_mutex.h"

namespace mivex {

// True for the lines that may be dropped under a flood: unknown-command and
// already-capturing warnings, levels and debug lines. Every other line carries state.
bool mayDropLine(std::string_view line);

// The lines that the line pipe of StderrRouter cannot take while the host reads slower
// than they come. Once one line waits here, every later one does too, so lines keep
// their order: a line that carries state waits (up to kStateBytes), any other is
// counted, and the count is told as {"type":"warn","msg":"status_dropped lines=N"}
// ahead of the next line that carries state and when the router takes the backlog.
class LineBacklog {
 public:
  static constexpr size_t kStateBytes = 16 << 20;

  static LineBacklog& instance();

  // From now on lines that fd cannot take wait here; before, they are dropped.
  void enable(bool on);
  // Writes the line into fd (non-blocking), or keeps or counts it as above.
  // REQUIRES: line is at most kMaxLineBytes. Never waits on the reader of fd.
  void write(int fd, std::string_view line);
  // Appends what waits to out, with the count of dropped lines if any; lines go to
  // fd again from here on. For the reader of fd, once it has read fd to its end.
  void takeInto(std::string& out);
  bool empty();

 private:
  void keep(std::string_view line) REQUIRES(lock_);

  std::atomic<bool> enabled_{false};
  std::atomic<bool> waiting_{false};
  Mutex lock_;
  std::deque<std::string> lines_ GUARDED_BY(lock_);
  size_t bytes_ GUARDED_BY(lock_) = 0;
  uint64_t dropped_ GUARDED_BY(lock_) = 0;
};

}  // namespace mivex
