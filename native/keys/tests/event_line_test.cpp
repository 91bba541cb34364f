/*
 * Checks the JSON text of event lines, the refusal of malformed UTF-8, and writing to a pipe, with
 * and without a reader.
 */
#include "core/event_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

namespace mivex {
namespace {

struct FormatCase {
  EventLine line;
  std::optional<std::string> text;
};

TEST(EventLine, FormatsCompactUtf8Json) {
  const FormatCase cases[] = {
      {{{"type", "ready"}}, "{\"type\":\"ready\"}\n"},
      {{{"type", "double"}, {"key", "shift"}}, "{\"key\":\"shift\",\"type\":\"double\"}\n"},
      {{{"m", "a → b"}}, "{\"m\":\"a → b\"}\n"},
      {{{"m", "q\"b\\s"}}, "{\"m\":\"q\\\"b\\\\s\"}\n"},
      {{{"m", "tab\tnl\n"}}, "{\"m\":\"tab\\u0009nl\\u000a\"}\n"},
      {{}, "{}\n"},
      // Malformed UTF-8: a stray continuation byte, a truncated sequence, an
      // overlong slash, a surrogate.
      {{{"m", "\x80"}}, std::nullopt},
      {{{"m", "\xE2\x86"}}, std::nullopt},
      {{{"m", "\xC0\xAF"}}, std::nullopt},
      {{{"m", "\xED\xA0\x80"}}, std::nullopt},
      {{{"\xFF", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatEventLine(c.line), c.text);
  }
}

TEST(EventLine, EmitWritesOneWholeLineAndNothingForBadText) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The bad line goes first: had it written anything, the text read back would start with it.
  emitTo(fds[1], {{"m", "\x80"}});
  emitTo(fds[1], {{"type", "ready"}});
  // With the writing end closed, read() reports the end instead of blocking should the pipe be
  // empty.
  close(fds[1]);
  char buffer[64];
  ssize_t length = read(fds[0], buffer, sizeof buffer);
  close(fds[0]);
  EXPECT_EQ(std::string(buffer, length > 0 ? length : 0), "{\"type\":\"ready\"}\n");
}

TEST(EventLine, EmitToAClosedPipeIsSilent) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  // By default the write would raise SIGPIPE and kill the test process; ignored, it fails and
  // emitTo() returns.
  signal(SIGPIPE, SIG_IGN);
  emitTo(fds[1], {{"type", "ready"}});
  close(fds[1]);
}

}  // namespace
}  // namespace mivex
