#include "core/std_streams.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "core/line_backlog.h"
#include "json_line.h"

namespace mivex {
namespace {

bool writableNow(int fd) {
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    int ready = ::poll(&p, 1, 0);
    if (ready < 0 && errno == EINTR) continue;
    // An error or a hang-up counts as writable: the write then says what it is.
    return ready != 0;
  }
}

// Hands data to put in pieces of at most kAtomicWriteBytes while ready() allows and
// put takes them without waiting. Returns the bytes taken, or -errno.
template <typename Ready, typename Put>
ssize_t writePieces(const void* data, size_t size, Ready ready, Put put) {
  const auto* bytes = static_cast<const char*>(data);
  size_t done = 0;
  while (done < size && ready()) {
    ssize_t n = put(bytes + done, std::min(size - done, kAtomicWriteBytes));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return -errno;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

void HostGone::setHandler(std::function<void()> handler) {
  std::function<void()> runNow;
  {
    MutexLock guard(lock_);
    handler_ = std::move(handler);
    if (gone_ && !handled_) {
      handled_ = true;
      runNow = handler_;
    }
  }
  if (runNow) runNow();
}

void HostGone::report() {
  std::function<void()> runNow;
  {
    MutexLock guard(lock_);
    gone_ = true;
    if (handler_ && !handled_) {
      handled_ = true;
      runNow = handler_;
    }
  }
  if (runNow) runNow();
}

ssize_t writeNow(int fd, const void* data, size_t size) {
  return writePieces(
      data, size, [fd] { return writableNow(fd); },
      [fd](const char* piece, size_t bytes) { return ::write(fd, piece, bytes); });
}

NonBlockingWriter::NonBlockingWriter(int fd) : fd_(fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  if (S_ISSOCK(info.st_mode)) {
    kind_ = Kind::socket;
  } else if (S_ISFIFO(info.st_mode)) {
    // Fails when no one reads the pipe any more; the polled write then tells.
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    const int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) return;
    fd_ = own;
    kind_ = Kind::pipe;
  }
}

NonBlockingWriter::~NonBlockingWriter() {
  if (kind_ == Kind::pipe) ::close(fd_);
}

ssize_t NonBlockingWriter::write(const void* data, size_t size) {
  if (kind_ == Kind::polled) return writeNow(fd_, data, size);
  const bool socket = kind_ == Kind::socket;
  return writePieces(
      data, size, [] { return true; },
      [this, socket](const char* piece, size_t bytes) {
        return socket ? ::send(fd_, piece, bytes, MSG_DONTWAIT | MSG_NOSIGNAL)
                      : ::write(fd_, piece, bytes);
      });
}

void writeStderr(std::string_view line) {
  if (line.size() <= kMaxLineBytes) return LineBacklog::instance().write(STDERR_FILENO, line);
  LineBacklog::instance().write(STDERR_FILENO, fitLine(std::string(line)));
}

}  // namespace mivex
