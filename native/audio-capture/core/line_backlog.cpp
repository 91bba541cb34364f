/*
 * Writes status lines to a pipe and queues in memory what it refuses. Once enabled, write() tries
 * the pipe, tries again under the lock, then raises waiting_, which diverts later lines to keep()
 * until takeInto() empties the queue and lowers the flag.
 */
#include "core/line_backlog.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <utility>

#include "core/std_streams.h"
#include "json_line.h"
#include "precondition.h"

namespace mivex {
namespace {

// Matched byte for byte, so a line needs "type" as its first key and no spaces.
constexpr std::array<std::string_view, 4> kDroppableStarts = {
    "{\"type\":\"levels\"",
    "{\"type\":\"debug\"",
    "{\"type\":\"warn\",\"msg\":\"Unknown command: ",
    "{\"type\":\"warn\",\"msg\":\"Already capturing\"",
};

// True when fd took the whole line; a pipe takes a line this short whole or not at all.
bool writeWhole(int fd, std::string_view line) {
  for (;;) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(line.size());
  }
}

std::string droppedLine(uint64_t lines) {
  return JsonLine()
      .add("type", "warn")
      .add("msg", "status_dropped lines=" + std::to_string(lines))
      .text();
}

}  // namespace

bool mayDropLine(std::string_view line) {
  for (std::string_view start : kDroppableStarts)
    if (line.starts_with(start)) return true;
  return false;
}

LineBacklog& LineBacklog::instance() {
  static LineBacklog backlog;
  return backlog;
}

void LineBacklog::enable(bool on) {
  enabled_.store(on);
}

void LineBacklog::write(int fd, std::string_view line) {
  MIVEX_EXPECTS(line.size() <= kMaxLineBytes);
  if (!enabled_.load()) {
    (void)writeNow(fd, line.data(), line.size());
    return;
  }
  if (!waiting_.load(std::memory_order_acquire) && writeWhole(fd, line)) return;
  MutexLock guard(lock_);
  // The reader may have taken the backlog since: the pipe first again.
  if (!waiting_.load(std::memory_order_relaxed) && writeWhole(fd, line)) return;
  // Raised even if keep() only counts the line, so that no later line overtakes the count.
  waiting_.store(true, std::memory_order_release);
  keep(line);
}

void LineBacklog::keep(std::string_view line) {
  // State lines are counted too once the budget is spent: 16777000 bytes queued plus 300 exceeds
  // 16777216.
  if (mayDropLine(line) || bytes_ + line.size() > kStateBytes) {
    ++dropped_;
    return;
  }
  // Queued ahead of this line, the count marks where the gap was.
  if (dropped_ > 0) {
    lines_.push_back(droppedLine(dropped_));
    bytes_ += lines_.back().size();
    dropped_ = 0;
  }
  lines_.emplace_back(line);
  bytes_ += line.size();
}

void LineBacklog::takeInto(std::string& out) {
  std::deque<std::string> lines;
  uint64_t dropped = 0;
  {
    MutexLock guard(lock_);
    lines.swap(lines_);
    bytes_ = 0;
    std::swap(dropped, dropped_);
    // New lines can enter fd from here on, so the caller must place out before what it reads next.
    waiting_.store(false, std::memory_order_release);
  }
  // Copied without the lock, which the audio path may be waiting for.
  for (const std::string& line : lines) out += line;
  if (dropped > 0) out += droppedLine(dropped);
}

bool LineBacklog::empty() {
  MutexLock guard(lock_);
  // A count alone still leaves takeInto() a warning to append.
  return lines_.empty() && dropped_ == 0;
}

}  // namespace mivex
