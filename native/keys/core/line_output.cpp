/*
 * Keeps at most one formatted line in progress in current_ and the rest unformatted in queue_.
 * write() queues and then flushes; the event loop calls flush() again when the descriptor has
 * room.
 */
#include "core/line_output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace mivex {

LineOutput::LineOutput(int fd, size_t maxLines) : fd_(fd), maxLines_(maxLines) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return;
  if (S_ISSOCK(info.st_mode)) {
    kind_ = Kind::socket;
  } else if (S_ISFIFO(info.st_mode)) {
    // O_NONBLOCK on the host's own description would change it for the host too.
    std::string path = "/proc/self/fd/" + std::to_string(fd);
    // Opening the /proc path makes a new open file description, so the flag stays ours. If it
    // fails, the given descriptor is used and polled.
    int own = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (own < 0) return;
    fd_ = own;
    kind_ = Kind::pipe;
  }
}

LineOutput::~LineOutput() {
  // Only a pipe's descriptor was opened here; the others belong to the caller.
  if (kind_ == Kind::pipe) ::close(fd_);
}

void LineOutput::write(EventLine line) {
  if (gone_) return;
  queue_.push_back(std::move(line));
  while (queue_.size() > maxLines_) {
    queue_.pop_front();
    ++dropped_;
  }
  flush();
}

void LineOutput::flush() {
  while (!gone_) {
    if (current_.empty()) {
      if (queue_.empty()) return;
      EventLine line = std::move(queue_.front());
      queue_.pop_front();
      // Formatting waits until a line's turn comes, so the count covers every drop up to then.
      if (dropped_ > 0) line.insert_or_assign("dropped", static_cast<int64_t>(dropped_));
      current_ = formatEventLine(line);
      dropped_ = 0;
    }
    long written = writeSome(current_.data(), current_.size());
    if (written < 0) return;
    // The unsent rest stays in front of the queue, so a partly written line is finished before the
    // next one starts.
    current_.erase(0, static_cast<size_t>(written));
  }
}

long LineOutput::writeSome(const char* data, size_t size) {
  for (;;) {
    ssize_t written;
    if (kind_ == Kind::socket) {
      written = ::send(fd_, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    } else {
      if (kind_ == Kind::polled) {
        pollfd room{fd_, POLLOUT, 0};
        if (::poll(&room, 1, 0) <= 0 || !(room.revents & POLLOUT)) {
          gone_ = (room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
          return -1;
        }
      }
      written = ::write(fd_, data, size);
    }
    if (written >= 0) return written;
    if (errno == EINTR) continue;
    // A full stream is tried again later; any other error ends output for good.
    if (errno != EAGAIN && errno != EWOULDBLOCK) gone_ = true;
    return -1;
  }
}

}  // namespace mivex
