#include "json_line.h"

#include <gtest/gtest.h>

#include <string>

namespace mivex {
namespace {

const std::string kEllipsis = "\u2026";

TEST(JsonLine, BuildsOneCompactLineInOrder) {
  EXPECT_EQ(JsonLine().add("type", "status").add("msg", "ready").text(),
            "{\"type\":\"status\",\"msg\":\"ready\"}\n");
  EXPECT_EQ(JsonLine().add("type", "levels").addJson("mic", "0.01234").text(),
            "{\"type\":\"levels\",\"mic\":0.01234}\n");
  EXPECT_EQ(JsonLine().add("k\"", "a\\b\n").text(), "{\"k\\\"\":\"a\\\\b\\n\"}\n");
}

struct CutCase {
  const char* name;
  std::string unit;     // repeated to make the text
  std::string escaped;  // how one unit reads in the line
};

// Whatever the text is made of, a long value is cut between two whole units, ends
// with the ellipsis and leaves the line at most kMaxLineBytes and close to it.
TEST(JsonLine, LongValueIsCutAtAUnitWithAnEllipsis) {
  const CutCase cases[] = {
      {"ascii", "x", "x"},
      {"two-byte characters", "\xc3\xa9", "\xc3\xa9"},
      {"four-byte characters", "\xf0\x9f\x8e\xa4", "\xf0\x9f\x8e\xa4"},
      {"quotes", "\"", "\\\""},
      {"control characters", "\x01", "\\u0001"},
  };
  for (const auto& c : cases) {
    std::string text;
    for (int i = 0; i < 20000; ++i) text += c.unit;
    const std::string line = JsonLine().add("type", "warn").add("msg", "A" + text).text();
    const std::string head = "{\"type\":\"warn\",\"msg\":\"A";
    const std::string tail = kEllipsis + "\"}\n";
    ASSERT_LE(line.size(), kMaxLineBytes) << c.name;
    EXPECT_GT(line.size(), kMaxLineBytes - c.escaped.size() - kEllipsis.size()) << c.name;
    ASSERT_EQ(line.compare(0, head.size(), head), 0) << c.name;
    ASSERT_EQ(line.compare(line.size() - tail.size(), tail.size(), tail), 0) << c.name;
    const std::string kept = line.substr(head.size(), line.size() - head.size() - tail.size());
    ASSERT_EQ(kept.size() % c.escaped.size(), 0u) << c.name;
    for (size_t i = 0; i < kept.size(); i += c.escaped.size())
      ASSERT_EQ(kept.compare(i, c.escaped.size(), c.escaped), 0) << c.name << " at " << i;
  }
}

TEST(FitLine, CutsTheLongestValuesAndNeverAKey) {
  auto paths = [](size_t mic, size_t system) {
    return fitLine("{\"type\":\"status\",\"msg\":\"recording_paths\",\"mic\":\"" +
                   std::string(mic, 'a') + "\",\"system\":\"" + std::string(system, 'b') + "\"}\n");
  };
  const std::string start = "{\"type\":\"status\",\"msg\":\"recording_paths\",\"mic\":\"";
  // The longer value alone is cut when that is enough.
  std::string line = paths(5000, 3000);
  EXPECT_LE(line.size(), kMaxLineBytes);
  EXPECT_EQ(line.rfind(start + "aaa", 0), 0u);
  EXPECT_NE(line.find("a" + kEllipsis + "\",\"system\":\"" + std::string(3000, 'b') + "\"}\n"),
            std::string::npos);
  // Else the next longest too, down to the ellipsis alone.
  line = paths(6000, 6000);
  EXPECT_LE(line.size(), kMaxLineBytes);
  EXPECT_EQ(line.rfind(start + kEllipsis + "\",\"system\":\"bbb", 0), 0u);
  EXPECT_NE(line.find("b" + kEllipsis + "\"}\n"), std::string::npos);

  const std::string shortLine = "{\"type\":\"status\",\"msg\":\"ready\"}\n";
  EXPECT_EQ(fitLine(shortLine), shortLine);
  const std::string exact = "{\"m\":\"" + std::string(kMaxLineBytes - 9, 'x') + "\"}\n";
  ASSERT_EQ(exact.size(), kMaxLineBytes);
  EXPECT_EQ(fitLine(exact), exact);
}

}  // namespace
}  // namespace mivex
