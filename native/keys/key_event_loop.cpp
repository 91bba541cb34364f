#include "key_event_loop.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <ctime>

namespace mivex {
namespace {

// False once the input has ended or can no longer be read.
bool discardInput(int fd) {
  char buffer[4096];
  ssize_t length = ::read(fd, buffer, sizeof buffer);
  return length > 0 || (length < 0 && (errno == EINTR || errno == EAGAIN));
}

// Until the trigger's deadline, or for ever.
timespec* timeout(const KeyEventLoop& loop, timespec& wait) {
  std::optional<double> deadline = loop.trigger.deadline();
  if (!deadline) return nullptr;
  double left = std::max(0.0, *deadline - loop.clock());
  wait.tv_sec = static_cast<time_t>(left);
  wait.tv_nsec = static_cast<long>(std::ceil((left - static_cast<double>(wait.tv_sec)) * 1e9));
  if (wait.tv_nsec >= 1'000'000'000) wait = {wait.tv_sec + 1, 0};
  return &wait;
}

}  // namespace

int runKeyEventLoop(const KeyEventLoop& loop) {
  // Events the source queued while it was being set up.
  loop.source.dispatch();
  for (;;) {
    short out = loop.output.waiting() ? POLLOUT : 0;
    pollfd fds[3] = {
        {loop.inputFd, POLLIN, 0}, {loop.source.pollFd(), POLLIN, 0}, {loop.output.fd(), out, 0}};
    timespec wait{};
    if (ppoll(fds, out ? 3 : 2, timeout(loop, wait), nullptr) < 0) {
      if (errno == EINTR) continue;
      return 0;
    }
    if (fds[0].revents & POLLNVAL) return 0;
    if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) && !discardInput(loop.inputFd)) return 0;
    loop.trigger.tick(loop.clock());
    if (fds[1].revents) loop.source.dispatch();
    if (fds[2].revents) loop.output.flush();
  }
}

}  // namespace mivex
