#include "core/std_streams.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <utility>

namespace mivex {
namespace {

// Writes of at most PIPE_BUF bytes to a pipe are all or nothing, so giving up
// between two chunks never splits a sample or a line.
constexpr size_t kChunkBytes = 4096;
constexpr int kPollMs = 50;
constexpr auto kStoppingPatience = std::chrono::milliseconds(250);

std::function<void()> hostGoneHandler;
std::atomic<bool> hostGone{false};
std::atomic<bool> stopping{false};

void reportHostGone() {
  if (!hostGone.exchange(true) && hostGoneHandler) hostGoneHandler();
}

// Waits until fd takes bytes; false when the host has not drained it for a
// while after capture began to stop.
bool waitWritable(int fd) {
  std::chrono::steady_clock::time_point stalledSince{};
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, kPollMs) != 0) return true;  // ready, or an error that write reports
    if (!stopping.load()) continue;
    auto now = std::chrono::steady_clock::now();
    if (stalledSince == std::chrono::steady_clock::time_point{}) stalledSince = now;
    if (now - stalledSince >= kStoppingPatience) return false;
  }
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    if (!waitWritable(fd)) return;
    ssize_t n = ::write(fd, data, std::min(size, kChunkBytes));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      if (errno == EPIPE) reportHostGone();
      return;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void writeStdout(const void* data, size_t size) {
  writeAll(STDOUT_FILENO, static_cast<const char*>(data), size);
}

void writeStderr(std::string_view line) {
  writeAll(STDERR_FILENO, line.data(), line.size());
}

void setHostGoneHandler(std::function<void()> handler) {
  hostGoneHandler = std::move(handler);
}

void setStopping(bool isStopping) {
  stopping.store(isStopping);
}

}  // namespace mivex
