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

TEST_P(EscapeJsonText, EscapesBackslashesQuotesAndControls) {
  EXPECT_EQ(escapeJsonText(GetParam().input), GetParam().escaped);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeJsonText,
    testing::Values(EscapeCase{"", ""}, EscapeCase{"a\"b\\c", "a\\\"b\\\\c"},
                    EscapeCase{"\\\"", "\\\\\\\""}, EscapeCase{"größe ✓", "größe ✓"},
                    EscapeCase{"a\nb\rc\td", "a\\nb\\rc\\td"}, EscapeCase{"\b\f", "\\b\\f"},
                    EscapeCase{std::string("\0\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
                    EscapeCase{"\x7f", "\x7f"}));

TEST(Log, WritesOneCompactLine) {
  test::CapturedStreams streams;
  log("status", "ready");
  log("warn", "say \"hi\"\nthere");
  log("debug", "");
  EXPECT_EQ(streams.stderrText(),
            "{\"type\":\"status\",\"msg\":\"ready\"}\n"
            "{\"type\":\"warn\",\"msg\":\"say \\\"hi\\\"\\nthere\"}\n"
            "{\"type\":\"debug\",\"msg\":\"\"}\n");
  EXPECT_EQ(streams.stdoutBytes(), "");
}

}  // namespace
}  // namespace mivex
