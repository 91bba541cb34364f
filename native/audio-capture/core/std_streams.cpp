#include "core/std_streams.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

namespace mivex {
namespace {

std::function<void()> hostGoneHandler;
std::atomic<bool> hostGone{false};

void reportHostGone() {
  if (!hostGone.exchange(true) && hostGoneHandler) hostGoneHandler();
}

void writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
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

}  // namespace mivex
