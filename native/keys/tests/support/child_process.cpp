/*
 * Adapts SpawnedProcess to line-based tests, with timeouts in seconds and the raw wait status
 * folded into one integer. Output arrives only during the two waits, so lines() and errorText()
 * show what had been read by the last of them.
 */
#include "support/child_process.h"

#include <sys/wait.h>

#include <chrono>

namespace mivex::test {
namespace {

std::chrono::milliseconds millisecondsOf(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

}  // namespace

ChildProcess::ChildProcess(const Options& options)
    : process_({options.argv, options.setEnv, options.unsetEnv, true}) {
  if (options.inputAtEnd) closeInput();
}

std::vector<std::string> ChildProcess::waitForLines(size_t count, double seconds) {
  // Stops early once the child has closed both output streams, so fewer than count lines may come
  // back.
  process_.readUntil([&] { return lines().size() >= count; }, millisecondsOf(seconds));
  return lines();
}

void ChildProcess::writeInput(std::string_view bytes) {
  process_.write(bytes);
}

void ChildProcess::closeInput() {
  process_.closeInput();
}

int ChildProcess::waitForExit(double seconds) {
  const auto status = process_.waitForExit(millisecondsOf(seconds));
  if (!status) return -1;
  // A child ended by SIGTERM (15) gives 143.
  return WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
}

}  // namespace mivex::test
