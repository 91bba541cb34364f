/*
 * Plays scripted modifier changes, key presses, clicks, source losses and wake-ups into a
 * HoldDetector and compares the lines it emits with those expected. The times are made up, so no
 * real clock runs and a run repeats exactly. The parameterised test plays a scenario's steps in
 * order and stamps an emitted line with the time of the step being played. A separate test checks
 * the deadline that a loop would sleep until.
 */
#include "core/hold_detector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/modifier_flags.h"

namespace mivex {
namespace {

constexpr int64_t kLeftOption = 58, kRightOption = 61, kLeftShift = 56, kLeftControl = 59;

struct Step {
  // The test's switch gives each kind its own detector call; only change uses keyCode and flags.
  enum Kind { change, key, button, lost, tick } kind;
  double at;
  int64_t keyCode = 0;
  uint64_t flags = 0;
};

// Builds the same step as release: the detector is told no direction, only which modifiers are
// down after the change. A press must therefore include its own flag along with those already
// held, as FLAG_CONTROL | FLAG_SHIFT does for Shift joining Control.
Step press(double at, int64_t code, uint64_t flags) {
  return {Step::change, at, code, flags};
}
// The flags are what stays held: none by default, but FLAG_CONTROL when Shift goes up while
// Control is still down.
Step release(double at, int64_t code, uint64_t flags = 0) {
  return {Step::change, at, code, flags};
}
Step at(Step::Kind kind, double when) {
  return {kind, when};
}

struct Line {
  // Time of the step during which the line came, not a value read from the line.
  double at;
  std::string text;  // "<key> <state>[ <held_ms>]"
  bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& line) {
  return out << line.at << " " << line.text;
}

struct Scenario {
  const char* name;
  std::vector<Step> steps;
  std::vector<Line> expected;
  TriggerKeys keys = TriggerKeys::standard();
};

void PrintTo(const Scenario& scenario, std::ostream* out) {
  *out << scenario.name;
}

class HoldScenario : public testing::TestWithParam<Scenario> {};

// The loop ticks the detector at its deadline; a step `tick` stands for that wake-up.
TEST_P(HoldScenario, WritesExpectedHoldLines) {
  std::vector<Line> lines;
  // The callback reads this by reference, so it must be set before each call into the detector.
  double now = 0;
  HoldDetector detector(
      [&](const EventLine& line) {
        EXPECT_EQ(line.at("type"), "hold");
        std::string text = line.at("key").text() + " " + line.at("state").text();
        if (line.count("held_ms")) text += " " + line.at("held_ms").text();
        lines.push_back({now, text});
      },
      GetParam().keys, 0.2);
  for (const Step& step : GetParam().steps) {
    now = step.at;
    switch (step.kind) {
      case Step::change:
        detector.flagsChanged(step.keyCode, step.flags, now);
        break;
      case Step::key:
        detector.otherKeyDown(now);
        break;
      case Step::button:
        detector.buttonDown(now);
        break;
      case Step::lost:
        detector.sourceLost(now);
        break;
      case Step::tick:
        detector.tick(now);
        break;
    }
  }
  // Exact equality of doubles works because both sides hold the same literals, with no arithmetic
  // on them.
  EXPECT_EQ(lines, GetParam().expected);
}

// The minimum is 0.2 s: a press at 1.0 is still pending at 1.199 and becomes down at 1.2, the
// bound included. With no wake-up before a release at 1.4, both lines come at 1.4, yet the time
// held counts from the press: 400 ms. Taken in seconds, 1.4 - 1.0 lies just under 0.4, so that
// number needs rounding, not cutting off. A key joining before down silences the hold; after down
// it gives one cancel and no up.
const Scenario kScenarios[] = {
    {"held alone: down at the minimum, up with the time held",
     {press(1.0, kLeftOption, FLAG_OPTION), at(Step::tick, 1.2), release(1.75, kLeftOption)},
     {{1.2, "option down"}, {1.75, "option up 750"}}},
    {"a wake-up before the minimum writes nothing",
     {press(1.0, kLeftOption, FLAG_OPTION), at(Step::tick, 1.199), at(Step::tick, 1.2),
      release(1.3, kLeftOption)},
     {{1.2, "option down"}, {1.3, "option up 300"}}},
    {"released before the minimum: nothing",
     {press(1.0, kLeftShift, FLAG_SHIFT), release(1.15, kLeftShift), at(Step::tick, 1.3)},
     {}},
    {"a release seen after a late wake-up still gives down before up",
     {press(1.0, kRightOption, FLAG_OPTION), release(1.4, kRightOption)},
     {{1.4, "option down"}, {1.4, "option up 400"}}},
    {"a key joining after down cancels; its release and the key's give nothing more",
     {press(1.0, kLeftOption, FLAG_OPTION), at(Step::tick, 1.2), at(Step::key, 1.5),
      at(Step::tick, 1.6), release(1.8, kLeftOption)},
     {{1.2, "option down"}, {1.5, "option cancel"}}},
    {"a capital letter typed before the minimum: no line at all",
     {press(1.0, kLeftShift, FLAG_SHIFT), at(Step::key, 1.1), at(Step::tick, 1.2),
      release(1.5, kLeftShift)},
     {}},
    {"a modifier held first makes the press a chord (Ctrl+Shift)",
     {press(1.0, kLeftControl, FLAG_CONTROL), press(1.1, kLeftShift, FLAG_CONTROL | FLAG_SHIFT),
      at(Step::tick, 1.5), release(1.6, kLeftShift, FLAG_CONTROL)},
     {}},
    {"a modifier joining after down cancels",
     {press(1.0, kLeftOption, FLAG_OPTION), at(Step::tick, 1.2),
      press(1.3, kLeftControl, FLAG_OPTION | FLAG_CONTROL), release(1.4, kLeftControl, FLAG_OPTION),
      release(1.5, kLeftOption)},
     {{1.2, "option down"}, {1.3, "option cancel"}}},
    {"a button joining cancels",
     {press(1.0, kLeftOption, FLAG_OPTION), at(Step::tick, 1.2), at(Step::button, 1.4),
      release(1.5, kLeftOption)},
     {{1.2, "option down"}, {1.4, "option cancel"}}},
    {"a source lost cancels; the releases that follow give nothing",
     {press(1.0, kLeftShift, FLAG_SHIFT), at(Step::tick, 1.2), at(Step::lost, 1.3),
      release(1.3, kLeftShift)},
     {{1.2, "shift down"}, {1.3, "shift cancel"}}},
    {"the other trigger key joining is a chord too",
     {press(1.0, kLeftOption, FLAG_OPTION), press(1.1, kLeftShift, FLAG_OPTION | FLAG_SHIFT),
      at(Step::tick, 1.3), release(1.4, kLeftShift, FLAG_OPTION), release(1.5, kLeftOption)},
     {}},
    {"after a chord the next clean hold works",
     {press(1.0, kLeftOption, FLAG_OPTION), at(Step::key, 1.05), release(1.1, kLeftOption),
      press(2.0, kLeftOption, FLAG_OPTION), at(Step::tick, 2.2), release(2.5, kLeftOption)},
     {{2.2, "option down"}, {2.5, "option up 500"}}},
    {"keys typed while nothing is held change nothing",
     {at(Step::key, 0.9), press(1.0, kLeftOption, FLAG_OPTION), at(Step::tick, 1.2),
      release(1.3, kLeftOption)},
     {{1.2, "option down"}, {1.3, "option up 300"}}},
    {"one side chosen: the other side is no trigger",
     {press(1.0, kRightOption, FLAG_OPTION), at(Step::tick, 1.3), release(1.4, kRightOption),
      press(2.0, kLeftOption, FLAG_OPTION), at(Step::tick, 2.2), release(2.3, kLeftOption)},
     {{2.2, "left_option down"}, {2.3, "left_option up 300"}},
     TriggerKeys({*TriggerKeys::named("left_option")})},
    {"the portal's shortcut holds like a key",
     {press(1.0, SHORTCUT_KEY_CODE, FLAG_SHORTCUT), at(Step::tick, 1.2),
      release(1.6, SHORTCUT_KEY_CODE)},
     {{1.2, "shortcut down"}, {1.6, "shortcut up 600"}}},
};

// GoogleTest numbers the rows from zero in the test names, so a row inserted in the middle renames
// those after it.
INSTANTIATE_TEST_SUITE_P(Behaviours, HoldScenario, testing::ValuesIn(kScenarios));

// 1.0 + 0.25 is exact in binary, so the deadline can be compared with plain equality.
TEST(HoldDetector, AsksToBeWokenOnlyWhileAHoldIsPending) {
  HoldDetector detector([](const EventLine&) {}, TriggerKeys::standard(), 0.25);
  EXPECT_EQ(detector.deadline(), std::nullopt);
  detector.flagsChanged(kLeftOption, FLAG_OPTION, 1.0);
  EXPECT_EQ(detector.deadline(), 1.25);
  detector.tick(1.25);
  // A deadline left standing after down would lie in the past and wake a waiting loop again at
  // once.
  EXPECT_EQ(detector.deadline(), std::nullopt);
}

}  // namespace
}  // namespace mivex
