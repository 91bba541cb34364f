#include "key_event_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace mivex {
namespace {

// False once the input has ended or can no longer be read.
bool discardInput(int fd) {
  char buffer[4096];
  ssize_t length = ::read(fd, buffer, sizeof buffer);
  return length > 0 || (length < 0 && (errno == EINTR || errno == EAGAIN));
}

}  // namespace

int runKeyEventLoop(KeyEventSource& source, int inputFd) {
  // Events the source queued while it was being set up.
  source.dispatch();
  for (;;) {
    pollfd fds[2] = {{inputFd, POLLIN, 0}, {source.pollFd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[1].revents) source.dispatch();
    if (fds[0].revents & POLLNVAL) return 0;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !discardInput(inputFd)) return 0;
  }
}

}  // namespace mivex
