/*
 * Tests LineOutput against a host that stops reading and one that has gone, using real pipes and
 * sockets. The slow host test fills the stream, drains it, flushes, and then accounts for every
 * line written, either as received or in the dropped count.
 */
#include "core/line_output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

namespace mivex {
namespace {

// Both ends of a stream of the kind a host may hand over.
struct Stream {
  const char* kind;
  int read = -1, write = -1;
};

Stream open(const char* kind) {
  int fds[2];
  if (std::string(kind) == "pipe") {
    EXPECT_EQ(pipe(fds), 0);
  } else {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  }
  return {kind, fds[0], fds[1]};
}

// Ends at end of stream or on an error, which for a non-blocking descriptor includes having
// nothing to read yet.
std::string readAll(int fd) {
  std::string text;
  char buffer[65536];
  ssize_t length;
  while ((length = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, length);
  return text;
}

// Text after the last newline is left out, so an unfinished line does not count.
std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

std::string numbered(int n) {
  return "{\"n\":\"" + std::to_string(n) + "\"}";
}

// A host that reads nothing: the writes never wait, the newest lines are kept, and the
// first kept after the loss counts what was dropped; every line is whole.
TEST(LineOutput, AHostThatDoesNotReadLosesTheOldestLinesAndIsToldHowMany) {
  constexpr int kLines = 20000;
  constexpr size_t kBound = 100;
  for (const char* kind : {"pipe", "socket"}) {
    Stream stream = open(kind);
    // These flags belong to the open stream, which the host may share, so the output must not
    // leave it non-blocking.
    int hostFlags = fcntl(stream.write, F_GETFL);
    {
      LineOutput output(stream.write, kBound);
      for (int n = 0; n < kLines; ++n) output.write({{"n", std::to_string(n)}});
      EXPECT_TRUE(output.waiting()) << kind;
      EXPECT_EQ(fcntl(stream.write, F_GETFL), hostFlags) << kind;
      // Room again: what waits goes out.
      fcntl(stream.read, F_SETFL, O_NONBLOCK);
      std::string early = readAll(stream.read);
      output.flush();
      // Without this close the second read would never see the end of the stream.
      close(stream.write);
      std::vector<std::string> lines = split(early + readAll(stream.read));
      ASSERT_GT(lines.size(), kBound) << kind;
      size_t tail = lines.size() - kBound;
      for (size_t i = 0; i < tail; ++i) ASSERT_EQ(lines[i], numbered(static_cast<int>(i)));
      int firstKept = kLines - static_cast<int>(kBound);
      EXPECT_EQ(lines[tail], "{\"dropped\":" + std::to_string(firstKept - tail) + ",\"n\":\"" +
                                 std::to_string(firstKept) + "\"}")
          << kind;
      EXPECT_EQ(lines.back(), numbered(kLines - 1)) << kind;
      EXPECT_FALSE(output.waiting()) << kind;
    }
    close(stream.read);
  }
}

TEST(LineOutput, AHostThatLeftEndsTheWaiting) {
  // By default, writing to a pipe with no reader would kill the test process; ignored, the write
  // fails with an error instead.
  signal(SIGPIPE, SIG_IGN);
  Stream stream = open("pipe");
  close(stream.read);
  LineOutput output(stream.write);
  output.write({{"type", "ready"}});
  EXPECT_FALSE(output.waiting());
  close(stream.write);
}

}  // namespace
}  // namespace mivex
