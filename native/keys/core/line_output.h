#pragma once

#include <cstddef>
#include <deque>
#include <string>

#include "core/event_line.h"

namespace mivex {

// Event lines to a host's stream, written without ever waiting for the host: what
// the stream does not take at once waits in a queue of at most `maxLines`, beyond
// which the oldest waiting lines are dropped; the next line that gets through then
// carries "dropped" with their count. The host's open file description keeps its
// flags: a pipe gets a description of its own that does not block, a socket is sent
// to with MSG_DONTWAIT, anything else is polled before each write. Event-loop
// thread only.
class LineOutput {
 public:
  static constexpr size_t kDefaultMaxLines = 1000;

  explicit LineOutput(int fd, size_t maxLines = kDefaultMaxLines);
  ~LineOutput();
  LineOutput(const LineOutput&) = delete;
  LineOutput& operator=(const LineOutput&) = delete;

  // Queues the line and writes what the stream takes now.
  void write(EventLine line);
  // Writes what waits, as far as the stream takes it now.
  void flush();
  // Lines (or part of one) wait for room.
  bool waiting() const { return !gone_ && (!current_.empty() || !queue_.empty()); }
  // The descriptor to poll for room.
  int fd() const { return fd_; }

 private:
  enum class Kind { pipe, socket, polled };

  // Bytes written now, or -1 when the stream takes none (full, or gone).
  long writeSome(const char* data, size_t size);

  int fd_;
  Kind kind_ = Kind::polled;
  size_t maxLines_;
  std::deque<EventLine> queue_;
  std::string current_;  // the rest of a line partly written
  size_t dropped_ = 0;
  bool gone_ = false;  // the host closed the stream: nothing more is kept
};

}  // namespace mivex
