/*
 * Runs readWholeNumber over a table of setting strings, checking both the number returned and the
 * warning line on standard error.
 */
#include "core/warm_settings.h"

#include <gtest/gtest.h>

#include <string>

#include "support/captured_streams.h"

namespace mivex {
namespace {

TEST(WarmSettingsTest, WholeNumbersInRangeOrTheFallbackWithAWarning) {
  struct Case {
    const char* value;
    int64_t expected;
    bool warned;
  };
  // No case spells 7, so a result of 7 is the fallback; "0500" must give 500, not octal 320.
  const Case cases[] = {
      {"", 7, false},       {"0", 0, false},   {"3000", 3000, false},
      {"0500", 500, false}, {"3001", 7, true}, {"-5", 7, true},
      {"12x", 7, true},     {" 5", 7, true},   {"99999999999999999999999", 7, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Made anew for each case, so the line count below covers one call.
    test::CapturedStreams streams;
    EXPECT_EQ(readWholeNumber("MIVEX_X", c.value, 0, 3000, 7), c.expected);
    const auto lines = streams.stderrLines();
    if (c.warned) {
      // Stops the test before lines[0] would read an empty vector.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0], std::string("{\"type\":\"warn\",\"msg\":\"setting_ignored MIVEX_X=") +
                              c.value + ": not a whole number from 0 to 3000; 7 applies\"}");
    } else {
      EXPECT_TRUE(lines.empty());
    }
  }
}

}  // namespace
}  // namespace mivex
