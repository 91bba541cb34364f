/*
 * Table-driven checks of parseCommand. Each row gives a raw line, the command it must yield and
 * the normalised text that must come back with it. Both results are compared for each row, so a
 * line that matches no command still has to return its trimmed, upper-cased text.
 */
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
                    // Full case mapping: long s upper-cases to S.
                    CommandCase{"\xC5\xBFtart", Command::start, "START"},
                    // No-break space, ideographic space, line separator, next line.
                    CommandCase{"\xC2\xA0\xE3\x80\x80start\xE2\x80\xA8\xC2\x85", Command::start,
                                "START"}));

// The text stays exact even without a match. "STARTS" shows that a command word at the front is
// not enough. The literal for "strasse" is split because a hex escape takes in as many hex digits
// as follow, and "e" is one. The explicit length 5 keeps the embedded NUL, where a plain literal
// would end at "st".
INSTANTIATE_TEST_SUITE_P(
    Unknown, ParseCommand,
    testing::Values(CommandCase{"", Command::unknown, ""}, CommandCase{"   ", Command::unknown, ""},
                    CommandCase{"quit now", Command::unknown, "QUIT NOW"},
                    CommandCase{"stra\xC3\x9F"
                                "e",
                                Command::unknown, "STRASSE"},
                    CommandCase{"STARTS", Command::unknown, "STARTS"},
                    CommandCase{std::string("st\0op", 5), Command::unknown,
                                std::string("ST\x00OP", 5)},
                    // Each ill-formed sequence becomes one U+FFFD.
                    CommandCase{"st\xFF\xFEop", Command::unknown, "ST\xEF\xBF\xBD\xEF\xBF\xBDOP"},
                    CommandCase{"\xE2\x82", Command::unknown, "\xEF\xBF\xBD"}));

}  // namespace
}  // namespace mivex
