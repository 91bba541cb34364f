#include "core/stderr_router.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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
  if (::pipe2(fds, O_CLOEXEC) != 0) return;  // no routing: lines go to the host directly
  hostFd_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (hostFd_ < 0 || ::dup2(fds[1], STDERR_FILENO) < 0) {
    for (int fd : {fds[0], fds[1], hostFd_})
      if (fd >= 0) ::close(fd);
    hostFd_ = -1;
    return;
  }
  ::close(fds[1]);
  pipeRead_ = fds[0];
  (void)::fcntl(pipeRead_, F_SETPIPE_SZ, kPipeBytes);  // the default 64 KiB where refused
  // A library thread that logs into a full pipe loses its line instead of waiting.
  ::fcntl(STDERR_FILENO, F_SETFL, ::fcntl(STDERR_FILENO, F_GETFL) | O_NONBLOCK);
  ::fcntl(pipeRead_, F_SETFL, ::fcntl(pipeRead_, F_GETFL) | O_NONBLOCK);
  LineBacklog::instance().enable(true);
  sendSanitizerReportsTo(hostFd_);
  progress_ = std::chrono::steady_clock::now();
  thread_ = std::thread([this] { run(); });
}

StderrRouter::~StderrRouter() {
  if (hostFd_ < 0) return;
  // Closing fd 2's pipe ends the reader once it has read what waits.
  sendSanitizerReportsTo(STDERR_FILENO);
  ::dup2(hostFd_, STDERR_FILENO);
  thread_.join();
  LineBacklog::instance().enable(false);
  ::close(pipeRead_);
  ::close(hostFd_);
}

void StderrRouter::run() {
  pthread_setname_np(pthread_self(), "mivex-stderr");
  std::string pending;
  std::string out;  // for the host
  char buf[65536];
  bool pipeOpen = true;
  bool hostTakes = true;
  for (;;) {
    setBusy(true);  // before a read empties the pipe, so finish() never sees neither
    if (pipeOpen && out.size() < kHeldBytes) readPipe(pending, out, pipeOpen, buf, sizeof buf);
    if (!hostTakes) out.clear();
    if (!out.empty()) hostTakes = writeToHost(out);
    setBusy(!out.empty());
    if (!pipeOpen && out.empty()) return;
    pollfd p[2];
    nfds_t count = 0;
    if (pipeOpen && out.size() < kHeldBytes) p[count++] = {pipeRead_, POLLIN, 0};
    if (!out.empty()) p[count++] = {hostFd_, POLLOUT, 0};
    // Once ending, a host that takes nothing for a while is given up.
    if (::poll(p, count, pipeOpen ? -1 : kPollMs) == 0 && !pipeOpen) return;
  }
}

// Reads what the pipe holds; once it is empty, the lines that waited behind it.
void StderrRouter::readPipe(std::string& pending, std::string& out, bool& pipeOpen, char* buf,
                            size_t size) {
  while (out.size() < kHeldBytes) {
    ssize_t n = ::read(pipeRead_, buf, size);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) {
      pending.append(buf, static_cast<size_t>(n));
      out += takeRoutedLines(pending);
      continue;
    }
    if (n == 0) {
      pipeOpen = false;
      pending += '\n';  // the last words of a library that ended without a line feed
      out += takeRoutedLines(pending);
    }
    LineBacklog::instance().takeInto(out);
    return;
  }
}

bool StderrRouter::writeToHost(std::string& out) {
  ssize_t n = writeNow(hostFd_, out.data(), out.size());
  if (n == -EPIPE) hostGone_.report();
  if (n < 0) return false;
  out.erase(0, static_cast<size_t>(n));
  if (n > 0) noteProgress();
  return true;
}

void StderrRouter::setBusy(bool busy) {
  MutexLock guard(lock_);
  busy_ = busy;
}

void StderrRouter::noteProgress() {
  {
    MutexLock guard(lock_);
    progress_ = std::chrono::steady_clock::now();
  }
  moved_.notify_all();
}

void StderrRouter::finish(std::chrono::milliseconds patience) {
  if (hostFd_ < 0) return;
  MutexLock lock(lock_);
  progress_ = std::chrono::steady_clock::now();
  for (;;) {
    int waiting = 0;
    ::ioctl(pipeRead_, FIONREAD, &waiting);
    if (!busy_ && waiting == 0 && LineBacklog::instance().empty()) return;
    if (std::chrono::steady_clock::now() - progress_ >= patience) return;
    lock.waitFor(moved_, std::chrono::milliseconds(5));
  }
}

}  // namespace mivex
