/*
 * Checks which status lines may be dropped, then floods a pipe through the process-wide
 * LineBacklog from four threads while nobody reads. After the writers have joined, the text is
 * taken from the pipe and then from the backlog, split into lines and sorted into debug lines,
 * drop notices and state lines. State lines must form an unbroken sequence per thread, while debug
 * lines only have to add up with the notices. The instance is shared, so the test switches it on
 * before writing and off again after reading.
 */
#include "core/line_backlog.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace mivex {
namespace {

TEST(MayDropLine, OnlyFloodableLinesMayBeDropped) {
  // The type alone does not decide: warn lines stand on both sides, and a bare "Unknown" is kept
  // while "Unknown command: X" may go.
  const std::pair<std::string, bool> cases[] = {
      {"{\"type\":\"warn\",\"msg\":\"Unknown command: X\"}\n", true},
      {"{\"type\":\"warn\",\"msg\":\"Already capturing\"}\n", true},
      {"{\"type\":\"levels\",\"mic\":0.00000,\"system\":0.00000}\n", true},
      {"{\"type\":\"debug\",\"msg\":\"mix#1\"}\n", true},
      {"{\"type\":\"status\",\"msg\":\"ready\"}\n", false},
      {"{\"type\":\"status\",\"msg\":\"capture_started\"}\n", false},
      {"{\"type\":\"status\",\"msg\":\"mic_started\",\"device\":\"m\"}\n", false},
      {"{\"type\":\"warn\",\"msg\":\"mic_lost: gone\"}\n", false},
      {"{\"type\":\"error\",\"msg\":\"Mic start failed: x\"}\n", false},
      {"{\"type\":\"warn\",\"msg\":\"audio_dropped source=mic samples=1\"}\n", false},
      {"{\"type\":\"warn\",\"msg\":\"Unknown\"}\n", false},
  };
  for (const auto& [line, droppable] : cases) EXPECT_EQ(mayDropLine(line), droppable) << line;
}

// The reader of the line pipe, as StderrRouter reads it: the pipe to its end, then
// the backlog.
std::string readAll(int fd) {
  // The descriptor must be non-blocking. The write end is still open here, so an emptied pipe
  // gives -1 rather than end of file, and a blocking read would hang.
  std::string text;
  char buf[65536];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
  LineBacklog::instance().takeInto(text);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, n);
  return text;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  // Text after the last line feed is left out, so "a\nb\nc" gives a and b.
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

// Threads write far more than the pipe holds while nobody reads: every line that
// carries state arrives once and in its thread's order, and every other line either
// arrives or is counted.
TEST(LineBacklog, KeepsEveryStateLineInOrderAndCountsTheRest) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  LineBacklog::instance().enable(true);
  constexpr int kThreads = 4;
  constexpr int kLines = 5000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t, fd = fds[1]] {
      for (int i = 0; i < kLines; ++i) {
        const std::string tag = std::to_string(t) + ":" + std::to_string(i);
        LineBacklog::instance().write(fd, "{\"type\":\"status\",\"msg\":\"" + tag + "\"}\n");
        // The dots bring each debug line to about 130 bytes, so the 20000 of them come to some 2.6
        // MB.
        LineBacklog::instance().write(
            fd, "{\"type\":\"debug\",\"msg\":\"" + tag + std::string(100, '.') + "\"}\n");
      }
    });
  }
  for (auto& writer : writers) writer.join();
  const auto lines = splitLines(readAll(fds[0]));
  LineBacklog::instance().enable(false);
  close(fds[0]);
  close(fds[1]);

  std::map<int, int> next;  // thread → its next state line
  int debug = 0;
  uint64_t dropped = 0;
  const std::string droppedStart = "{\"type\":\"warn\",\"msg\":\"status_dropped lines=";
  for (const auto& line : lines) {
    if (line.starts_with("{\"type\":\"debug\"")) {
      ++debug;
    } else if (line.starts_with(droppedStart)) {
      // There may be several notices, so their counts are summed; stoull stops at the first
      // character after the number.
      dropped += std::stoull(line.substr(droppedStart.size()));
    } else {
      int t = 0, i = 0;
      ASSERT_EQ(std::sscanf(line.c_str(), "{\"type\":\"status\",\"msg\":\"%d:%d\"}", &t, &i), 2)
          << line;
      // A thread's entry starts at 0. After "2:7" only "2:8" passes for thread 2, so a lost,
      // repeated or swapped line fails.
      ASSERT_EQ(i, next[t]) << "thread " << t;
      next[t] = i + 1;
    }
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kLines) << "thread " << t;
  // Shows that the flood really overflowed; without a drop the sum below would prove little.
  EXPECT_GT(dropped, 0u);
  EXPECT_EQ(debug + dropped, static_cast<uint64_t>(kThreads * kLines));
  EXPECT_TRUE(LineBacklog::instance().empty());
}

}  // namespace
}  // namespace mivex
