/*
 * Checks how environment variables become a KeysSettings value or a SettingError. The read helper
 * replaces the real environment with a map, so the tests neither change the process environment
 * nor depend on it. The cases cover defaults, accepted values, refused values and the text of the
 * error, and the last test holds the help text to the list of setting names.
 */
#include "core/keys_settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/program_arguments.h"

namespace mivex {
namespace {

using Environment = std::map<std::string, std::string>;

// A missing name gives a null pointer and an empty value gives "", as getenv would. The pointer
// refers into the map, which outlives the call.
std::variant<KeysSettings, SettingError> read(const Environment& environment) {
  return readKeysSettings([&](const char* name) -> const char* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
  });
}

TEST(KeysSettings, DefaultsAreTheDoubleTapOfOptionAndShift) {
  for (const Environment& environment :
       {Environment{}, Environment{{"MIVEX_KEYS_TRIGGER", ""}, {"MIVEX_KEYS_KEYS", ""}}}) {
    auto settings = std::get<KeysSettings>(read(environment));
    EXPECT_EQ(settings.trigger, KeysSettings::Trigger::doubleTap);
    EXPECT_EQ(settings.tapMax, 0.3);
    EXPECT_EQ(settings.gapMax, 0.4);
    EXPECT_EQ(settings.holdMin, 0.2);
    // find gives the position of the trigger that a key code belongs to: both option codes share
    // 0, shift has 1, and control, not a trigger here, has none.
    EXPECT_EQ(settings.keys.find(58), 0u);
    EXPECT_EQ(settings.keys.find(61), 0u);
    EXPECT_EQ(settings.keys.find(60), 1u);
    EXPECT_EQ(settings.keys.find(59), std::nullopt);
    EXPECT_TRUE(settings.keys.find(SHORTCUT_KEY_CODE));
  }
}

TEST(KeysSettings, ReadsEachSetting) {
  // Milliseconds come out as seconds, so 250 becomes 0.25. The values 1 and 10000 are the ends of
  // the accepted range; 0 and 10001 are refused in the next test.
  auto settings = std::get<KeysSettings>(read({{"MIVEX_KEYS_TRIGGER", "hold"},
                                               {"MIVEX_KEYS_KEYS", "right_option,control"},
                                               {"MIVEX_KEYS_TAP_MAX_MS", "250"},
                                               {"MIVEX_KEYS_GAP_MAX_MS", "1"},
                                               {"MIVEX_KEYS_HOLD_MIN_MS", "10000"},
                                               {"MIVEX_KEYS_SHORTCUT", "CTRL+ALT+d"}}));
  EXPECT_EQ(settings.trigger, KeysSettings::Trigger::hold);
  EXPECT_EQ(settings.keys.find(58), std::nullopt);
  // Has to stop the test on failure, since the next line indexes the list.
  ASSERT_EQ(settings.keys.find(61), 0u);
  EXPECT_EQ(settings.keys[0].name, "right_option");
  EXPECT_EQ(settings.keys.find(59), 1u);
  EXPECT_EQ(settings.keys.find(62), 1u);
  EXPECT_EQ(settings.keys[1].name, "control");
  EXPECT_EQ(settings.tapMax, 0.25);
  EXPECT_EQ(settings.gapMax, 0.001);
  EXPECT_EQ(settings.holdMin, 10.0);
  EXPECT_EQ(settings.shortcut, "CTRL+ALT+d");
}

TEST(KeysSettings, ABadValueIsAnErrorNamingTheSettingAndValue) {
  // Matching is exact: capitals, a trailing comma, units and leading spaces are refused. So are
  // overlapping keys, as shift already includes left_shift.
  const std::pair<const char*, const char*> cases[] = {
      {"MIVEX_KEYS_TRIGGER", "toggle"},
      {"MIVEX_KEYS_TRIGGER", "Double"},
      {"MIVEX_KEYS_KEYS", "alt"},
      {"MIVEX_KEYS_KEYS", "option,"},
      {"MIVEX_KEYS_KEYS", "shift,left_shift"},
      {"MIVEX_KEYS_KEYS", "super,super"},
      {"MIVEX_KEYS_TAP_MAX_MS", "0"},
      {"MIVEX_KEYS_TAP_MAX_MS", "10001"},
      {"MIVEX_KEYS_GAP_MAX_MS", "0.4"},
      {"MIVEX_KEYS_GAP_MAX_MS", "-5"},
      {"MIVEX_KEYS_HOLD_MIN_MS", "200ms"},
      {"MIVEX_KEYS_HOLD_MIN_MS", " 200"},
      {"MIVEX_KEYS_SHORTCUT", "a b"},
  };
  for (auto [name, value] : cases) {
    auto result = read({{name, value}});
    ASSERT_TRUE(std::holds_alternative<SettingError>(result)) << name << "=" << value;
    EXPECT_EQ(std::get<SettingError>(result).message.rfind(std::string(name) + "=" + value, 0), 0u)
        << std::get<SettingError>(result).message;
  }
}

TEST(KeysSettings, AValueThatIsNoTextStaysOutOfTheMessage) {
  // The byte C3 opens a two-byte UTF-8 character that never completes, and the newline would split
  // the message. Each turns into one question mark.
  auto result = read({{"MIVEX_KEYS_TRIGGER", "h\xC3\nld"}});
  EXPECT_EQ(std::get<SettingError>(result).message.rfind("MIVEX_KEYS_TRIGGER=h??ld ", 0), 0u);
}

TEST(KeysSettings, HelpNamesEverySetting) {
  const char* argv[] = {"mivex-keys", "--help"};
  std::string help = keysArgumentsReply(2, argv)->out;
  // The list ends with a null pointer. The spaces around the name keep it from matching inside a
  // longer one.
  for (const char* const* name = KEYS_SETTING_NAMES; *name; ++name) {
    EXPECT_NE(help.find(std::string("  ") + *name + " "), std::string::npos) << *name;
  }
}

}  // namespace
}  // namespace mivex
