#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string_view>

#include "annotated_mutex.h"
#include "json_line.h"

namespace mivex {

// The host closed one of its streams: every writer that sees a broken pipe reports
// it here, and the handler (which finishes capture and ends the process) runs once.
// report() is safe from any thread and runs the handler on the reporting thread.
class HostGone {
 public:
  // Installed once at start-up; runs at once when the host has already gone.
  void setHandler(std::function<void()> handler);
  void report();

 private:
  Mutex lock_;
  std::function<void()> handler_ GUARDED_BY(lock_);
  bool gone_ GUARDED_BY(lock_) = false;
  bool handled_ GUARDED_BY(lock_) = false;
};

// Writes of at most this many bytes to a pipe are all or nothing.
constexpr size_t kAtomicWriteBytes = kMaxLineBytes;

// Writes what fd takes now without waiting for it: at most kAtomicWriteBytes at a time
// while poll says fd is writable, so a pipe never takes part of a piece. Returns the
// bytes written (possibly 0), or -errno after a failed write.
ssize_t writeNow(int fd, const void* data, size_t size);

// Writes to one of the host's streams that never wait, with no poll ahead of each write
// and without changing the flags of the open file description that the host shares: a
// pipe gets a description of its own that does not block, a socket is sent to with
// MSG_DONTWAIT, anything else (a file, a terminal) is polled as writeNow does.
class NonBlockingWriter {
 public:
  explicit NonBlockingWriter(int fd);
  ~NonBlockingWriter();
  NonBlockingWriter(const NonBlockingWriter&) = delete;
  NonBlockingWriter& operator=(const NonBlockingWriter&) = delete;

  // As writeNow.
  ssize_t write(const void* data, size_t size);
  // The descriptor to poll for room.
  int fd() const { return fd_; }
  // False for a file or a terminal, whose write can wait on the device after the poll.
  bool neverWaits() const { return kind_ != Kind::polled; }

 private:
  enum class Kind { pipe, socket, polled };

  int fd_;
  Kind kind_ = Kind::polled;
};

// One status line on standard error in one write, never split: a line longer than
// kMaxLineBytes is fitted first (fitLine). Never waits: while the line pipe of
// StderrRouter is full, the line waits in LineBacklog or is dropped and counted there.
void writeStderr(std::string_view line);

}  // namespace mivex
