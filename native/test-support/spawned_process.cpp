/*
 * Runs a program with its standard streams on pipes and collects what it writes. The constructor
 * sets up pipes, environment and signals and spawns the child; pump() does all the reading, and
 * readUntil() and waitForExit() call it in a loop, so output is gathered only while one of these
 * runs. A closed descriptor is kept as -1. status_ stays empty until the child is reaped, and it
 * decides whether signals are still sent and whether the destructor must kill and reap.
 */
#include "test-support/spawned_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace mivex::test {
namespace {

using Clock = std::chrono::steady_clock;

std::string nameOf(const std::string& entry) {
  return entry.substr(0, entry.find('='));
}

// Inherited entries that are unset or set anew are dropped first, so no name from setEnv also
// appears with its old value. A name in both lists ends up set.
std::vector<std::string> environmentFor(const SpawnOptions& options) {
  auto replaced = [&](const std::string& name) {
    return std::find(options.unsetEnv.begin(), options.unsetEnv.end(), name) !=
               options.unsetEnv.end() ||
           std::any_of(options.setEnv.begin(), options.setEnv.end(),
                       [&](const std::string& e) { return nameOf(e) == name; });
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!replaced(nameOf(*e))) env.emplace_back(*e);
  env.insert(env.end(), options.setEnv.begin(), options.setEnv.end());
  return env;
}

// The pointers lead into the given strings, which must stay alive and unchanged until the spawn.
// The null at the end is the terminator that exec needs.
std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

void closeFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

// Resets what the test process changed for itself: ignored SIGPIPE, blocked signals.
void resetSignals(posix_spawnattr_t& attr, bool ownGroup) {
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (ownGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose number is the child's pid, which is why kill() can address
    // it as -pid_.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
}

}  // namespace

SpawnedProcess::SpawnedProcess(const SpawnOptions& options) : group_(options.ownProcessGroup) {
  // A test writing to a child that has gone must not die of SIGPIPE itself.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  // Close-on-exec keeps these ends out of other children, where a stray copy of a write end would
  // hold back end of file. The copies made by dup2 lack the flag and survive.
  if (pipe2(in, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  if (pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  if (!options.shareError) posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  resetSignals(attr, group_);
  auto args = options.argv;
  auto env = environmentFor(options);
  auto argv = pointersTo(args);
  auto envp = pointersTo(env);
  // An empty argv takes the same failure path as a failed spawn, without handing a null program
  // name to posix_spawnp.
  const int rc = args.empty()
                     ? EINVAL
                     : posix_spawnp(&pid_, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: while it held a write end itself, reading would never
  // reach end of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  in_ = in[1];
  outFd_ = out[0];
  errFd_ = err[0];
  if (options.shareError) closeFd(errFd_);
  // The destructor does not run when the constructor throws, so the descriptors are closed here.
  if (rc != 0) {
    pid_ = -1;
    for (int* fd : {&in_, &outFd_, &errFd_}) closeFd(*fd);
    throw std::runtime_error("cannot start " + (args.empty() ? "nothing" : args[0]));
  }
}

SpawnedProcess::~SpawnedProcess() {
  if (!status_) {
    kill();
    waitpid(pid_, nullptr, 0);
  }
  for (int* fd : {&in_, &outFd_, &errFd_}) closeFd(*fd);
}

// Continues after partial writes and interruptions. Returns false if bytes remain because the
// input is closed or the child is gone.
bool SpawnedProcess::write(std::string_view bytes) {
  while (!bytes.empty() && in_ >= 0) {
    const ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return bytes.empty();
}

void SpawnedProcess::limitOutputPipe(int bytes) {
  if (fcntl(outFd_, F_SETPIPE_SZ, bytes) < 0) throw std::runtime_error("F_SETPIPE_SZ failed");
}

void SpawnedProcess::closeInput() {
  closeFd(in_);
}

void SpawnedProcess::closeError() {
  closeFd(errFd_);
}

void SpawnedProcess::signal(int sig) {
  // Once the child is reaped, its pid may belong to another process.
  if (!status_) ::kill(pid_, sig);
}

void SpawnedProcess::kill() {
  if (status_) return;
  ::kill(group_ ? -pid_ : pid_, SIGKILL);
}

// Returns false only when both streams are closed; a timeout still returns true. poll skips
// descriptors of -1.
bool SpawnedProcess::pump(Milliseconds wait) {
  if (outFd_ < 0 && errFd_ < 0) return false;
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  if (poll(fds, 2, static_cast<int>(wait.count())) <= 0) return true;
  char buffer[65536];
  for (auto& [p, fd, text] : {std::tuple{&fds[0], &outFd_, &out_}, {&fds[1], &errFd_, &err_}}) {
    if (*fd < 0 || !(p->revents & (POLLIN | POLLHUP | POLLERR))) continue;
    const ssize_t n = read(*fd, buffer, sizeof buffer);
    if (n > 0) text->append(buffer, static_cast<size_t>(n));
    // A hang-up alone does not close the stream, as data may still be waiting; only a read that
    // gives end of file or an error does.
    if (n == 0 || (n < 0 && errno != EINTR)) closeFd(*fd);
  }
  return true;
}

bool SpawnedProcess::readUntil(const std::function<bool()>& ready, Milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!ready() && Clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<Milliseconds>(deadline - Clock::now());
    // The lower bound matters because poll takes a negative wait as endless.
    if (!pump(std::clamp(left, Milliseconds(0), Milliseconds(20)))) break;
  }
  return ready();
}

// Returns the raw wait status, so exit code 2 arrives as 512, or nothing if the child had to be
// killed. Output is read while waiting, because a child blocked on a full pipe would never exit.
std::optional<int> SpawnedProcess::waitForExit(Milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  while (!status_) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = status;
    } else if (Clock::now() >= deadline) {
      // Must come before status_ is set, after which kill() does nothing.
      kill();
      killed_ = true;
      waitpid(pid_, &status, 0);
      status_ = status;
    } else if (!pump(Milliseconds(20))) {
      // With both streams closed pump() returns at once, so this sleep prevents a busy loop.
      usleep(10000);
    }
  }
  // Output still in the pipes; a grandchild left behind may hold them open.
  const auto drainDeadline = Clock::now() + std::chrono::seconds(2);
  while (Clock::now() < drainDeadline && pump(Milliseconds(50))) {
  }
  if (killed_) return std::nullopt;
  return status_;
}

// Text after the last line feed is left out: "a\nb" gives only "a".
std::vector<std::string> completeLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

}  // namespace mivex::test
