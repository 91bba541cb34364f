#include "core/stderr_router.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "core/line_backlog.h"
#include "core/status_log.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define MIVEX_SANITIZED 1
#endif

namespace mivex {
namespace {

constexpr std::string_view kOwnLineStart = "{\"type\":\"";
constexpr int kPipeBytes = 1 << 20;
constexpr size_t kLongestLine = 1 << 20;
constexpr int kPollMs = 50;
// The most read text held for a host that is slow to take it; the rest waits in the pipe.
constexpr size_t kHeldBytes = 64 << 10;

// A line of someone else's text as a warn line; blank text gives nothing.
void appendForeign(std::string& out, std::string_view text) {
  while (!text.empty() && (text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
    text.remove_suffix(1);
  if (text.empty()) return;
  out += JsonLine().add("type", "warn").add("msg", text).text();
}

// Own lines are written whole, so foreign text can only come before one: text that a
// library left without its line feed.
void appendLine(std::string& out, std::string_view line) {
  size_t own = line.find(kOwnLineStart);
  appendForeign(out, line.substr(0, own));
  if (own == std::string_view::npos) return;
  out += line.substr(own);
  out += '\n';
}

void sendSanitizerReportsTo(int fd) {
#ifdef MIVEX_SANITIZED
  __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<intptr_t>(fd)));
#else
  (void)fd;
#endif
}

}  // namespace

std::string takeRoutedLines(std::string& buffer) {
  std::string out;
  size_t start = 0;
  for (size_t end; (end = buffer.find('\n', start)) != std::string::npos; start = end + 1) {
    appendLine(out, std::string_view(buffer).substr(start, end - start));
  }
  buffer.erase(0, start);
  if (buffer.size() > kLongestLine) {
    appendLine(out, buffer);
    buffer.clear();
  }
  return out;
}

StderrRouter::StderrRouter(HostGone& hostGone) : hostGone_(hostGone) {
  int fds[2];
  const int wake = ::epoll_create1(EPOLL_CLOEXEC);
  if (wake < 0) return;  // no routing: lines go to the host directly
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(wake);
    return;
  }
  hostFd_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (hostFd_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    for (int fd : {fds[0], fds[1], hostFd_, wake})
      if (fd >= 0) ::close(fd);
    hostFd_ = -1;
    return;
  }
  ::close(fds[1]);
  pipeRead_ = fds[0];
  wakeFd_ = wake;
  (void)::fcntl(pipeRead_, F_SETPIPE_SZ, kPipeBytes);  // the default 64 KiB where refused
  // A library thread that logs into a full pipe loses its line instead of waiting.
  ::fcntl(STDERR_FILENO, F_SETFL, ::fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
  ::fcntl(pipeRead_, F_SETFL, ::fcntl(pipeRead_, F_GETFL) | O_NONBLOCK);
  epoll_event probe{EPOLLOUT, {}};
  hostPollable_ = ::epoll_ctl(wakeFd_, EPOLL_CTL_ADD, hostFd_, &probe) == 0;
  if (hostPollable_) ::epoll_ctl(wakeFd_, EPOLL_CTL_DEL, hostFd_, nullptr);
  LineBacklog::instance().enable(true);
  sendSanitizerReportsTo(hostFd_);
  MutexLock hold(serveLock_);
  progress_ = std::chrono::steady_clock::now();
  watchFor();
}

StderrRouter::~StderrRouter() {
  if (hostFd_ < 0) return;
  // Closing fd 2's pipe lets the last round read it to its end.
  sendSanitizerReportsTo(STDERR_FILENO);
  ::dup2(hostFd_, STDERR_FILENO);
  {
    MutexLock hold(serveLock_);
    while (serveRound()) {
      reportHostGone();
      // Once the pipe is read, a host that takes nothing for a while is given up.
      if (waitForWork(pipeOpen_ ? -1 : kPollMs) == 0 && !pipeOpen_) break;
    }
  }
  LineBacklog::instance().enable(false);
  for (int fd : {pipeRead_, hostFd_, wakeFd_}) ::close(fd);
}

void StderrRouter::serve() {
  if (hostFd_ < 0) return;
  MutexLock hold(serveLock_);
  serveRound();
  reportHostGone();
}

bool StderrRouter::serveRound() {
  if (pipeOpen_ && out_.size() < kHeldBytes) readPipe();
  if (!hostTakes_) out_.clear();
  if (!out_.empty()) hostTakes_ = writeToHost();
  watchFor();
  return pipeOpen_ || !out_.empty();
}

// Reads what the pipe holds; once it is empty, the lines that waited behind it.
void StderrRouter::readPipe() {
  char buf[65536];
  while (out_.size() < kHeldBytes) {
    ssize_t n = ::read(pipeRead_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      pending_.append(buf, static_cast<size_t>(n));
      out_ += takeRoutedLines(pending_);
      continue;
    }
    if (n == 0) {
      pipeOpen_ = false;
      pending_ += '\n';  // the last words of a library that ended without a line feed
      out_ += takeRoutedLines(pending_);
    }
    LineBacklog::instance().takeInto(out_);
    return;
  }
}

bool StderrRouter::writeToHost() {
  ssize_t n = writeNow(hostFd_, out_.data(), out_.size());
  if (n == -EPIPE) hostGoneSeen_ = true;
  if (n < 0) return false;
  out_.erase(0, static_cast<size_t>(n));
  if (n > 0) progress_ = std::chrono::steady_clock::now();
  return true;
}

// Level-triggered, so only what a round can act on: a pipe that hangs up or a host that
// has gone would keep the owner's wait awake for nothing.
void StderrRouter::watchFor() {
  const bool pipe = pipeOpen_ && out_.size() < kHeldBytes;
  const bool host = hostPollable_ && hostTakes_ && !out_.empty();
  watch(pipeRead_, watchesPipe_, pipe, EPOLLIN);
  watch(hostFd_, watchesHost_, host, EPOLLOUT);
}

void StderrRouter::watch(int fd, bool& watched, bool wanted, uint32_t events) {
  if (watched == wanted) return;
  epoll_event event{events, {}};
  if (::epoll_ctl(wakeFd_, wanted ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, fd, &event) == 0)
    watched = wanted;
}

int StderrRouter::waitForWork(int ms) {
  pollfd p[2];
  nfds_t count = 0;
  if (pipeOpen_ && out_.size() < kHeldBytes) p[count++] = {pipeRead_, POLLIN, 0};
  if (!out_.empty()) p[count++] = {hostFd_, POLLOUT, 0};
  serveLock_.unlock();
  const int ready = ::poll(p, count, ms);
  serveLock_.lock();
  return ready;
}

void StderrRouter::reportHostGone() {
  if (!std::exchange(hostGoneSeen_, false)) return;
  serveLock_.unlock();
  hostGone_.report();
  serveLock_.lock();
}

bool StderrRouter::handedOn() {
  int waiting = 0;
  ::ioctl(pipeRead_, FIONREAD, &waiting);
  return out_.empty() && waiting == 0 && LineBacklog::instance().empty();
}

void StderrRouter::finish(std::chrono::milliseconds patience) {
  if (hostFd_ < 0) return;
  MutexLock hold(serveLock_);
  progress_ = std::chrono::steady_clock::now();
  for (;;) {
    serveRound();
    reportHostGone();
    if (handedOn()) return;
    if (std::chrono::steady_clock::now() - progress_ >= patience) return;
    waitForWork(5);
  }
}

}  // namespace mivex
