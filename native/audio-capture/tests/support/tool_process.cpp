#include "support/tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace mivex::test {
namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& extra) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (!extra.count(entry.substr(0, entry.find('=')))) env.push_back(entry);
  }
  for (const auto& [name, value] : extra) env.push_back(name + "=" + value);
  return env;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

}  // namespace

ToolProcess::ToolProcess(const std::map<std::string, std::string>& extraEnv) {
  const char* bin = std::getenv("MIVEX_AUDIO_BIN");
  if (!bin) throw std::runtime_error("MIVEX_AUDIO_BIN is not set");
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  auto env = environmentWith(extraEnv);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(bin), nullptr};
  int rc = posix_spawn(&pid_, bin, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  err_ = errPipe[0];
  if (rc != 0) throw std::runtime_error("spawn failed");
  // A host writing to a tool that has gone must not die of SIGPIPE itself.
  ::signal(SIGPIPE, SIG_IGN);
}

ToolProcess::~ToolProcess() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int* fd : {&in_, &out_, &err_}) closeFd(*fd);
}

void ToolProcess::send(std::string_view text) {
  if (write(in_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    throw std::runtime_error("write to the tool failed");
}

void ToolProcess::closeStdin() {
  closeFd(in_);
}

void ToolProcess::closeStderr() {
  closeFd(err_);
}

void ToolProcess::signal(int sig) {
  kill(pid_, sig);
}

bool ToolProcess::pump(std::chrono::milliseconds wait) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  if (out_ < 0 && err_ < 0) return false;
  if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return true;
  char buf[65536];
  for (auto& [fd, text] : {std::pair<int*, std::string*>{&out_, &outBytes_}, {&err_, &errText_}}) {
    pollfd& p = fds[fd == &out_ ? 0 : 1];
    if (*fd < 0 || !(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = read(*fd, buf, sizeof buf);
    if (n <= 0) {
      closeFd(*fd);
    } else {
      text->append(buf, static_cast<size_t>(n));
    }
  }
  splitLines();
  return true;
}

void ToolProcess::splitLines() {
  for (size_t end; (end = errText_.find('\n', splitAt_)) != std::string::npos; splitAt_ = end + 1)
    lines_.push_back(errText_.substr(splitAt_, end - splitAt_));
}

bool ToolProcess::waitForLine(const std::string& line, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (size_t seen = 0;;) {
    for (; seen < lines_.size(); ++seen)
      if (lines_[seen] == line) return true;
    if (Clock::now() >= deadline || !pump(std::chrono::milliseconds(20))) return false;
  }
}

int ToolProcess::waitForExit(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline && pump(std::chrono::milliseconds(20))) {
  }
  int status = 0;
  while (Clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return status;
    }
    usleep(10000);
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

}  // namespace mivex::test
