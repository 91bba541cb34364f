#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

namespace mivex::test {
namespace {

double secondsNow() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

[[noreturn]] void execChild(const ChildProcess::Options& options, int in, int out, int err) {
  setpgid(0, 0);  // so that a timeout can end wrappers and what they started
  dup2(in, STDIN_FILENO);
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  for (const auto& name : options.unsetEnv) unsetenv(name.c_str());
  for (const auto& entry : options.setEnv) {
    auto eq = entry.find('=');
    setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
  }
  std::vector<char*> argv;
  for (const auto& arg : options.argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const Options& options) {
  int in[2], out[2], err[2];
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) std::abort();
  pid_ = fork();
  if (pid_ == 0) execChild(options, in[0], out[1], err[1]);
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  out_ = out[0];
  errFd_ = err[0];
  signal(SIGPIPE, SIG_IGN);
  if (options.inputAtEnd) closeInput();
}

ChildProcess::~ChildProcess() {
  if (status_ == -2) waitForExit(0);
  closeInput();
  if (out_ >= 0) close(out_);
  if (errFd_ >= 0) close(errFd_);
}

void ChildProcess::pump(double seconds) {
  pollfd fds[2] = {{out_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(seconds * 1000)) <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (!fds[i].revents) continue;
    ssize_t length = read(fds[i].fd, buffer, sizeof buffer);
    if (length > 0) (i == 0 ? out_text_ : err_).append(buffer, length);
    if (length == 0) fds[i].fd == out_ ? (close(out_), out_ = -1) : (close(errFd_), errFd_ = -1);
  }
}

std::vector<std::string> ChildProcess::lines() const {
  std::vector<std::string> result;
  size_t start = 0;
  for (size_t end; (end = out_text_.find('\n', start)) != std::string::npos; start = end + 1) {
    result.push_back(out_text_.substr(start, end - start));
  }
  return result;
}

std::vector<std::string> ChildProcess::waitForLines(size_t count, double seconds) {
  double deadline = secondsNow() + seconds;
  while (lines().size() < count && (out_ >= 0 || errFd_ >= 0) && secondsNow() < deadline) {
    pump(deadline - secondsNow());
  }
  return lines();
}

void ChildProcess::writeInput(std::string_view bytes) {
  if (in_ >= 0) (void)!write(in_, bytes.data(), bytes.size());
}

void ChildProcess::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int ChildProcess::waitForExit(double seconds) {
  double deadline = secondsNow() + seconds;
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    if (secondsNow() >= deadline) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      status_ = -1;
      break;
    }
    if (out_ >= 0 || errFd_ >= 0) {
      pump(0.05);
    } else {
      usleep(10000);
    }
  }
  // Output still in the pipes; a leftover grandchild may hold them open.
  double drainDeadline = secondsNow() + 2;
  while ((out_ >= 0 || errFd_ >= 0) && secondsNow() < drainDeadline) pump(0.1);
  return status_;
}

}  // namespace mivex::test
