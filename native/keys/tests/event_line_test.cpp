/*
 * Checks the exact text of formatted lines, then sends lines through real pipes to check that long
 * ones are cut and that write failures stay silent.
 */
#include "core/event_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "json_line.h"

namespace mivex {
namespace {

struct FormatCase {
  EventLine line;
  std::string text;
};

TEST(EventLine, FormatsCompactUtf8JsonInKeyOrder) {
  const FormatCase cases[] = {
      {{{"type", "ready"}}, "{\"type\":\"ready\"}\n"},
      {{{"type", "double"}, {"key", "shift"}}, "{\"key\":\"shift\",\"type\":\"double\"}\n"},
      {{{"m", "a → b"}}, "{\"m\":\"a → b\"}\n"},
      {{{"m", "q\"b\\s"}}, "{\"m\":\"q\\\"b\\\\s\"}\n"},
      {{{"m", "tab\tnl\n\x01"}}, "{\"m\":\"tab\\tnl\\n\\u0001\"}\n"},
      {{{"n", int64_t{-3}}, {"m", "2"}}, "{\"m\":\"2\",\"n\":-3}\n"},
      {{}, "{}\n"},
      // Ill-formed UTF-8 (a stray continuation byte, a truncated sequence, an overlong
      // slash, a bad key) still gives a valid line: each sequence becomes U+FFFD.
      {{{"m", "a\x80"}}, "{\"m\":\"a\uFFFD\"}\n"},
      {{{"m", "\xE2\x86"}}, "{\"m\":\"\uFFFD\"}\n"},
      {{{"m", "\xC0\xAF"}}, "{\"m\":\"\uFFFD\uFFFD\"}\n"},
      {{{"\xFF", "x"}}, "{\"\uFFFD\":\"x\"}\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatEventLine(c.line), c.text);
  }
}

TEST(EventLine, EmitWritesOneWholeLineCutToOnePipeWrite) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Nothing reads until both lines are written, so the pipe's buffer has to hold them together.
  emitTo(fds[1], {{"type", "error"}, {"message", std::string(10000, 'x')}});
  emitTo(fds[1], {{"type", "ready"}});
  // Without this close the read loop would never see the end of the pipe.
  close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t length; (length = read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, length);
  close(fds[0]);
  const size_t end = out.find('\n');
  ASSERT_NE(end, std::string::npos) << out;
  EXPECT_EQ(end + 1, kMaxLineBytes);
  // The cut falls inside the message, which ends in an ellipsis; the type member after it
  // survives.
  const std::string tail = "\u2026\",\"type\":\"error\"}\n{\"type\":\"ready\"}\n";
  ASSERT_GT(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
}

TEST(EventLine, EmitToAClosedPipeIsSilent) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // Writing to a pipe without a reader raises SIGPIPE, which would end the test process before
  // emitTo could return.
  signal(SIGPIPE, SIG_IGN);
  emitTo(fds[1], {{"type", "ready"}});
  close(fds[1]);
}

}  // namespace
}  // namespace mivex
