/*
 * Drives the detector with timed steps and compares the double lines it emits, each stamped with
 * the time of the step that caused it. A scenario is a list of step groups, built from whole taps
 * or single changes, that run in order through one detector. Time exists only as numbers in the
 * steps, so nothing waits. A last test covers the conversion between modifiers and their names.
 */
#include "core/detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/modifier_flags.h"

namespace mivex {
namespace {

constexpr int64_t kLeftOption = 58, kRightOption = 61, kLeftShift = 56, kRightShift = 60;
constexpr int64_t kCommand = 55, kCapsLock = 57;

struct Step {
  double at;
  bool keyDown;  // otherwise a modifier change
  int64_t keyCode;
  uint64_t flags;
};

Step change(double at, int64_t keyCode, uint64_t flags) {
  return {at, false, keyCode, flags};
}
// Key code and flags stay zero because keyDown() takes neither.
Step key(double at) {
  return {at, true, 0, 0};
}

// A press and release of a Mod key, with `held` bits of other keys in both flags words.
std::vector<Step> tap(double down, double up, int64_t keyCode, uint64_t held = 0) {
  // The key's own bit is set in the press and clear in the release, which is how the detector
  // tells them apart; `held` stays in both.
  uint64_t bit = keyCode == kLeftOption || keyCode == kRightOption ? FLAG_OPTION : FLAG_SHIFT;
  return {change(down, keyCode, bit | held), change(up, keyCode, held)};
}

struct Line {
  double at;
  std::string key;
  // Times are compared exactly, which works because a line's time is copied from its step and not
  // computed.
  bool operator==(const Line&) const = default;
};

struct Scenario {
  const char* name;
  // Groups let tap() sit beside hand-written changes in one row; the borders between them have no
  // effect on the run.
  std::vector<std::vector<Step>> steps;
  std::vector<Line> expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// Scenario.
void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

class DetectorScenario : public testing::TestWithParam<Scenario> {};

TEST_P(DetectorScenario, WritesExpectedDoubleLines) {
  std::vector<Line> lines;
  // The detector passes no time to its callback, so the callback reads this variable, which must
  // be set before each step is fed.
  double now = 0;
  Detector detector([&](const EventLine& line) {
    EXPECT_EQ(line.size(), 2u);
    EXPECT_EQ(line.at("type"), "double");
    lines.push_back({now, line.at("key")});
  });
  for (const auto& group : GetParam().steps) {
    for (const Step& step : group) {
      now = step.at;
      if (step.keyDown) {
        detector.keyDown();
      } else {
        detector.flagsChanged(step.keyCode, step.flags, step.at);
      }
    }
  }
  EXPECT_EQ(lines, GetParam().expected);
}

// Other modifiers that make an Option press dirty when their bit is in its flags word.
std::vector<Scenario> dirtyOptionPresses() {
  std::vector<Scenario> rows;
  for (uint64_t bit : {FLAG_COMMAND, FLAG_CONTROL, FLAG_FN, FLAG_SHIFT}) {
    // The middle press alone prevents the line: the outer releases, at 0.1 and 0.3, are 0.2 apart
    // and would pair if it were merely ignored.
    rows.push_back({"option press with another modifier held is no tap and clears the first tap",
                    {tap(0.0, 0.1, kLeftOption), tap(0.15, 0.2, kLeftOption, bit),
                     tap(0.25, 0.3, kLeftOption)},
                    {}});
  }
  return rows;
}

const Scenario kScenarios[] = {
    {"two taps of left option",
     {tap(0.0, 0.1, kLeftOption), tap(0.2, 0.3, kLeftOption)},
     {{0.3, "option"}}},
    {"left then right option",
     {tap(0.0, 0.1, kLeftOption), tap(0.2, 0.3, kRightOption)},
     {{0.3, "option"}}},
    {"left then right shift",
     {tap(0.0, 0.1, kLeftShift), tap(0.2, 0.3, kRightShift)},
     {{0.3, "shift"}}},
    {"option then shift is no pair; the shift tap becomes the first",
     {tap(0.0, 0.1, kLeftOption), tap(0.2, 0.3, kLeftShift), tap(0.4, 0.5, kLeftShift)},
     {{0.5, "shift"}}},
    {"a press of exactly TAP_MAX is a tap",
     {tap(0.0, 0.3, kLeftOption), tap(0.4, 0.5, kLeftOption)},
     {{0.5, "option"}}},
    {"a long press is no tap and cancels the pending first tap",
     {tap(0.0, 0.1, kLeftOption), tap(0.12, 0.45, kLeftOption), tap(0.46, 0.48, kLeftOption)},
     {}},
    {"releases exactly DOUBLE_MAX apart pair",
     {tap(0.4, 0.5, kLeftOption), tap(0.7, 0.9, kLeftOption)},
     {{0.9, "option"}}},
    {"a late second tap becomes the new first tap",
     {tap(0.0, 0.1, kLeftOption), tap(0.4, 0.6, kLeftOption), tap(0.7, 0.8, kLeftOption)},
     {{0.8, "option"}}},
    {"three quick taps give one line",
     {tap(0.0, 0.1, kLeftShift), tap(0.2, 0.3, kLeftShift), tap(0.4, 0.5, kLeftShift)},
     {{0.3, "shift"}}},
    {"five quick taps give two lines",
     {tap(0.0, 0.1, kLeftShift), tap(0.2, 0.3, kLeftShift), tap(0.4, 0.5, kLeftShift),
      tap(0.6, 0.7, kLeftShift), tap(0.8, 0.9, kLeftShift)},
     {{0.3, "shift"}, {0.7, "shift"}}},
    {"shift press with option held is no tap",
     {tap(0.0, 0.1, kLeftShift), tap(0.15, 0.2, kLeftShift, FLAG_OPTION),
      tap(0.25, 0.3, kLeftShift)},
     {}},
    {"caps lock on leaves taps clean",
     {tap(0.0, 0.1, kLeftOption, FLAG_CAPS_LOCK), tap(0.2, 0.3, kLeftOption, FLAG_CAPS_LOCK)},
     {{0.3, "option"}}},
    {"a key typed between the taps cancels the pair",
     {tap(0.0, 0.1, kLeftOption), {key(0.15)}, tap(0.2, 0.3, kLeftOption)},
     {}},
    {"a key typed while option is held makes the press dirty",
     {{change(0.0, kLeftOption, FLAG_OPTION), key(0.05), change(0.1, kLeftOption, 0)},
      tap(0.2, 0.3, kLeftOption)},
     {}},
    {"command pressed and released alone between the taps cancels the pair",
     {tap(0.0, 0.1, kLeftOption),
      {change(0.12, kCommand, FLAG_COMMAND), change(0.14, kCommand, 0)},
      tap(0.2, 0.3, kLeftOption)},
     {}},
    {"caps lock toggled between the taps cancels the pair",
     {tap(0.0, 0.1, kLeftOption),
      {change(0.12, kCapsLock, FLAG_CAPS_LOCK)},
      tap(0.2, 0.3, kLeftOption, FLAG_CAPS_LOCK)},
     {}},
    {"right option pressed and released while left is held: both are presses, no tap",
     {{change(0.0, kLeftOption, FLAG_OPTION), change(0.05, kRightOption, FLAG_OPTION),
       change(0.08, kRightOption, FLAG_OPTION), change(0.1, kLeftOption, 0)},
      tap(0.2, 0.3, kLeftOption)},
     {}},
    {"a release with nothing down changes nothing",
     {{change(0.0, kLeftOption, 0)},
      tap(0.05, 0.1, kLeftOption),
      {change(0.15, kLeftShift, 0)},
      tap(0.2, 0.3, kLeftOption)},
     {{0.3, "option"}}},
    {"a release of the other mod while option is held changes nothing",
     {{change(0.0, kLeftOption, FLAG_OPTION), change(0.05, kLeftShift, FLAG_OPTION),
       change(0.1, kLeftOption, 0)},
      tap(0.2, 0.3, kLeftOption)},
     {{0.3, "option"}}},
    {"shift pressed while option is held: a dirty chord, then taps work again",
     {{change(0.0, kLeftOption, FLAG_OPTION), change(0.05, kLeftShift, FLAG_OPTION | FLAG_SHIFT),
       change(0.1, kLeftShift, FLAG_OPTION), change(0.12, kLeftOption, 0)},
      tap(0.2, 0.25, kLeftOption),
      tap(0.3, 0.35, kLeftOption)},
     {{0.35, "option"}}},
};

INSTANTIATE_TEST_SUITE_P(Behaviours, DetectorScenario, testing::ValuesIn(kScenarios));
// A suite instantiated twice needs a different prefix each time.
INSTANTIATE_TEST_SUITE_P(OtherModifiers, DetectorScenario, testing::ValuesIn(dirtyOptionPresses()));

TEST(Mod, ConvertsExactlyTheRawValues) {
  EXPECT_EQ(modFromString("option"), Mod::option);
  EXPECT_EQ(modFromString("shift"), Mod::shift);
  // Wrong case, nothing at all, a trailing space and a mere prefix are all refused, since the
  // match is on the whole text.
  for (const char* other : {"Option", "SHIFT", "", "shift ", "opt"}) {
    EXPECT_EQ(modFromString(other), std::nullopt) << other;
  }
  EXPECT_EQ(modName(Mod::option), "option");
  EXPECT_EQ(modName(Mod::shift), "shift");
}

}  // namespace
}  // namespace mivex
