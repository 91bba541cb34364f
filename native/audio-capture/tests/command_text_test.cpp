#include "core/command_text.h"

#include <gtest/gtest.h>

namespace mivex {
namespace {

struct CommandCase {
  std::string line;
  Command command;
  std::string text;
};

class ParseCommand : public testing::TestWithParam<CommandCase> {};

TEST_P(ParseCommand, TrimsUpperCasesAndMatches) {
  auto parsed = parseCommand(GetParam().line);
  EXPECT_EQ(parsed.command, GetParam().command);
  EXPECT_EQ(parsed.text, GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, ParseCommand,
    testing::Values(CommandCase{"START", Command::start, "START"},
                    CommandCase{"start", Command::start, "START"},
                    CommandCase{" Start \r", Command::start, "START"},
                    CommandCase{"\t stop\n", Command::stop, "STOP"},
                    CommandCase{"quit", Command::quit, "QUIT"},
                    CommandCase{" Devices ", Command::devices, "DEVICES"},
                    // Full case mapping: long s upper-cases to S.
                    CommandCase{"\xC5\xBFtart", Command::start, "START"},
                    // No-break space, ideographic space, line separator, next line.
                    CommandCase{"\xC2\xA0\xE3\x80\x80start\xE2\x80\xA8\xC2\x85", Command::start,
                                "START"}));

INSTANTIATE_TEST_SUITE_P(
    Unknown, ParseCommand,
    testing::Values(CommandCase{"", Command::unknown, ""}, CommandCase{"   ", Command::unknown, ""},
                    CommandCase{"quit now", Command::unknown, "QUIT NOW"},
                    CommandCase{"stra\xC3\x9F"
                                "e",
                                Command::unknown, "STRASSE"},
                    CommandCase{"STARTS", Command::unknown, "STARTS"},
                    // Only START takes settings.
                    CommandCase{"stop mic=a", Command::unknown, "STOP MIC=A"},
                    CommandCase{"devices all", Command::unknown, "DEVICES ALL"},
                    CommandCase{"STARTS mic=a", Command::unknown, "STARTS MIC=A"},
                    CommandCase{std::string("st\0op", 5), Command::unknown,
                                std::string("ST\x00OP", 5)},
                    // Each ill-formed sequence becomes one U+FFFD.
                    CommandCase{"st\xFF\xFEop", Command::unknown, "ST\xEF\xBF\xBD\xEF\xBF\xBDOP"},
                    CommandCase{"\xE2\x82", Command::unknown, "\xEF\xBF\xBD"}));

struct StartLineCase {
  std::string line;
  std::string settings;
};

// The settings keep the line's own bytes: case, inner white space, ill-formed UTF-8.
TEST(ParseCommand, StartKeepsTheBytesOfItsSettings) {
  const StartLineCase cases[] = {
      {"start mic=Foo", "mic=Foo"},
      {" \tSTART \t mic=A  b=\"x y\" \r", "mic=A  b=\"x y\""},
      {"\xC5\xBFtart\xC2\xA0record_dir=/tmp/\xFF\xFE", "record_dir=/tmp/\xFF\xFE"},
      {"START", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto parsed = parseCommand(c.line);
    EXPECT_EQ(parsed.command, Command::start);
    EXPECT_EQ(parsed.settings, c.settings);
  }
}

using Settings = std::vector<std::pair<std::string, std::optional<std::string>>>;

Settings pairs(const std::vector<CommandSetting>& settings) {
  Settings out;
  for (const auto& s : settings) out.emplace_back(s.key, s.value);
  return out;
}

TEST(SplitSettings, QuotesAndEscapes) {
  const std::pair<std::string, Settings> cases[] = {
      {"", {}},
      {"mic=a SYSTEM=B", {{"mic", "a"}, {"SYSTEM", "B"}}},
      {"mic=\"My Mic\"", {{"mic", "My Mic"}}},
      {"record_dir=/tmp/\"a b\"/c", {{"record_dir", "/tmp/a b/c"}}},
      {"mic=\"say \\\"hi\\\" \\\\ \\n\"", {{"mic", "say \"hi\" \\ \\n"}}},
      {"mic=a\\\"b c\"", {{"mic", "a\\b c"}}},
      {"mic= mic=\"\"", {{"mic", ""}, {"mic", ""}}},
      {"now", {{"now", std::nullopt}}},
      {"mic=a=b", {{"mic", "a=b"}}},
      {"mic=\xFF\xC3", {{"mic", "\xFF\xC3"}}},
      {"mic=a\xE3\x80\x80system=b", {{"mic", "a"}, {"system", "b"}}},
      {"mic=\"a\xE3\x80\x80"
       "b\"",
       {{"mic",
         "a\xE3\x80\x80"
         "b"}}},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    auto split = splitSettings(text);
    ASSERT_TRUE(std::holds_alternative<std::vector<CommandSetting>>(split));
    EXPECT_EQ(pairs(std::get<std::vector<CommandSetting>>(split)), expected);
  }
}

TEST(SplitSettings, AnUnclosedQuoteNamesItsSetting) {
  for (auto [text, unclosed] : {std::pair{"mic=ok system=\"My Sink", "system=\"My Sink"},
                                std::pair{"mic=\"a\\\"", "mic=\"a\\\""}}) {
    SCOPED_TRACE(text);
    auto split = splitSettings(text);
    ASSERT_TRUE(std::holds_alternative<std::string>(split));
    EXPECT_EQ(std::get<std::string>(split), unclosed);
  }
}

}  // namespace
}  // namespace mivex
