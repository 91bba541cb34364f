// The keys tool's command line: no argument runs the tool; the rest is answered.
#include "core/program_arguments.h"

#include <gtest/gtest.h>

#include <vector>

#include "mivex_version.h"

namespace mivex {
namespace {

const std::string kUsage = "usage: mivex-keys [--help | --version]\n";

// Puts the program name in front as argv[0], so a test lists only what a user would type:
// reply({}) passes a count of 1. No null pointer follows the last argument, so the count is the
// only bound.
std::optional<KeysReply> reply(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "mivex-keys");
  return keysArgumentsReply(static_cast<int>(arguments.size()), arguments.data());
}

TEST(KeysArguments, NoArgumentRuns) {
  EXPECT_FALSE(reply({}).has_value());
}

TEST(KeysArguments, HelpAndVersionPrintOnStandardOutput) {
  auto help = reply({"--help"});
  ASSERT_TRUE(help);
  // Searching backwards from position 0 can match only at the very start, so the help text has to
  // open with the usage line.
  EXPECT_EQ(help->out.rfind(kUsage, 0), 0u);
  EXPECT_NE(help->out.find("mivex-keys(1)"), std::string::npos);
  EXPECT_EQ(help->err, "");
  EXPECT_EQ(help->status, 0);
  auto version = reply({"--version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->out, std::string("mivex-keys ") + MIVEX_VERSION + "\n");
  EXPECT_EQ(version->status, 0);
}

TEST(KeysArguments, AnythingElseIsTheUsageLineAndStatus2) {
  // An option is accepted only on its own: --version and --help each work alone, but are refused
  // together or with a further word.
  for (auto arguments : std::vector<std::vector<const char*>>{
           {"--list-devices"}, {""}, {"-h"}, {"--version", "--help"}, {"--help", "x"}}) {
    auto wrong = reply(arguments);
    ASSERT_TRUE(wrong) << arguments[0];
    EXPECT_EQ(wrong->out, "") << arguments[0];
    EXPECT_EQ(wrong->err, kUsage) << arguments[0];
    EXPECT_EQ(wrong->status, 2) << arguments[0];
  }
}

}  // namespace
}  // namespace mivex
