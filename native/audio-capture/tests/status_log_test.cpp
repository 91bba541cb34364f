/*
 * Pins the JSON log line: how message text is escaped, how ill-formed UTF-8 is replaced, and that
 * log writes to standard error alone.
 */
#include "core/status_log.h"

#include <gtest/gtest.h>

#include "support/captured_streams.h"

namespace mivex {
namespace {

struct EscapeCase {
  std::string input;
  std::string escaped;
};

class EscapeJsonText : public testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeJsonText, EscapesForJsonAndReplacesIllFormedUtf8) {
  EXPECT_EQ(escapeJsonText(GetParam().input), GetParam().escaped);
}

// A cut-off sequence such as e2 9c is one part and gives one U+FFFD. Bytes that can never begin or
// continue a valid sequence count singly: c0 af gives two, the surrogate ed a0 80 three, and f4 90
// 80 80, beyond U+10FFFF, four. The control-character input passes its length because a NUL would
// otherwise end it.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeJsonText,
    testing::Values(EscapeCase{"", ""}, EscapeCase{"a\"b\\c", "a\\\"b\\\\c"},
                    EscapeCase{"\\\"", "\\\\\\\""}, EscapeCase{"größe ✓", "größe ✓"},
                    EscapeCase{"a\nb\rc\td", "a\\nb\\rc\\td"}, EscapeCase{"\b\f", "\\b\\f"},
                    EscapeCase{std::string("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
                    EscapeCase{"\x7f", "\x7f"},
                    // Ill-formed UTF-8: each maximal ill-formed part becomes one U+FFFD.
                    EscapeCase{"rec\xff/dir", "rec\uFFFD/dir"}, EscapeCase{"\xe2\x9c", "\uFFFD"},
                    EscapeCase{"\xe2\x9c\"", "\uFFFD\\\""}, EscapeCase{"\x80\xbf", "\uFFFD\uFFFD"},
                    EscapeCase{"\xc0\xaf", "\uFFFD\uFFFD"},
                    EscapeCase{"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},
                    EscapeCase{"\xf4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
                    EscapeCase{"\xf0\x9f\x98\n", "\uFFFD\\n"},
                    EscapeCase{"\xef\xbf\xbd\xf0\x9f\x98\x80", "\uFFFD\U0001F600"}));

TEST(Log, WritesOneCompactLine) {
  // Has to exist before the first log call, or the lines would go to the real standard error.
  test::CapturedStreams streams;
  log("status", "ready");
  log("warn", "say \"hi\"\nthere");
  // The line feed inside the message is escaped, so one call stays one line.
  log("debug", "");
  EXPECT_EQ(streams.stderrText(),
            "{\"type\":\"status\",\"msg\":\"ready\"}\n"
            "{\"type\":\"warn\",\"msg\":\"say \\\"hi\\\"\\nthere\"}\n"
            "{\"type\":\"debug\",\"msg\":\"\"}\n");
  EXPECT_EQ(streams.stdoutBytes(), "");
}

}  // namespace
}  // namespace mivex
