// The trigger settings end to end: hold lines from keyboards presented by umockdev,
// bad settings, and a host that stops reading.
#include <gtest/gtest.h>
#include <linux/input.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/umockdev_bed.h"

namespace mivex::test {
namespace {

const std::string kReady = R"({"type":"ready"})";

ChildProcess::Options under(const UmockdevBed& bed, std::vector<std::string> program,
                            std::vector<std::string> setEnv) {
  setEnv.push_back(umockdevAsanOptions());
  return {bed.command(program), setEnv, {"DISPLAY", "MIVEX_KEYS_SOURCE", "WAYLAND_DISPLAY"}};
}

std::vector<FakeEvent> concat(std::initializer_list<std::vector<FakeEvent>> parts) {
  std::vector<FakeEvent> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

std::string hold(const std::string& state, const std::string& key = "option") {
  return R"({"key":")" + key + R"(","state":")" + state + R"(","type":"hold"})";
}

// The number after `prefix` at the start of `line`, and what follows it; none when
// the line does not start so.
std::optional<std::pair<long, std::string>> numberAfter(const std::string& line,
                                                        const std::string& prefix) {
  if (line.rfind(prefix, 0) != 0) return std::nullopt;
  size_t end = line.find_first_not_of("0123456789", prefix.size());
  if (end == prefix.size() || end == std::string::npos) return std::nullopt;
  return std::make_pair(std::stol(line.substr(prefix.size(), end - prefix.size())),
                        line.substr(end));
}

// An up line with its held_ms, which the replay's timing on a busy machine only bounds.
bool isUp(const std::string& line, int atLeastMs) {
  auto held = numberAfter(line, R"({"held_ms":)");
  return held && held->first >= atLeastMs &&
         held->second == R"(,"key":"option","state":"up","type":"hold"})";
}

struct HoldScenario {
  const char* name;
  std::vector<FakeEvent> events;
  std::vector<std::string> expected;  // after the ready line; "up" stands for an up line
};

void PrintTo(const HoldScenario& s, std::ostream* out) {
  *out << s.name;
}

class KeysHold : public testing::TestWithParam<HoldScenario> {};

TEST_P(KeysHold, WritesExpectedLines) {
  UmockdevBed bed({{"event7", true, GetParam().events}});
  ChildProcess child(under(bed, {keysBinary()}, {"MIVEX_KEYS_TRIGGER=hold"}));
  ASSERT_EQ(child.waitForLines(1, 10), std::vector<std::string>{kReady});
  child.waitForLines(GetParam().expected.size() + 1, 10);
  usleep(300'000);
  child.closeInput();
  EXPECT_EQ(child.waitForExit(10), 0);
  std::vector<std::string> lines = child.lines();
  ASSERT_EQ(lines.size(), GetParam().expected.size() + 1) << testing::PrintToString(lines);
  for (size_t i = 0; i < GetParam().expected.size(); ++i) {
    const std::string& want = GetParam().expected[i];
    if (want == "up") {
      EXPECT_TRUE(isUp(lines[i + 1], 200)) << lines[i + 1];
    } else {
      EXPECT_EQ(lines[i + 1], want);
    }
  }
}

const HoldScenario kHoldScenarios[] = {
    {"alt held alone",
     concat({keyEvent(1.0, KEY_LEFTALT, 1), keyEvent(1.6, KEY_LEFTALT, 0)}),
     {hold("down"), "up"}},
    {"alt+tab cancels",
     concat({keyEvent(1.0, KEY_LEFTALT, 1), keyEvent(1.4, KEY_TAB, 1), keyEvent(1.45, KEY_TAB, 0),
             keyEvent(1.6, KEY_LEFTALT, 0)}),
     {hold("down"), hold("cancel")}},
    {"a capital letter is no hold",
     concat({keyEvent(1.0, KEY_LEFTSHIFT, 1), keyEvent(1.06, KEY_M, 1), keyEvent(1.12, KEY_M, 0),
             keyEvent(1.5, KEY_LEFTSHIFT, 0)}),
     {}},
    {"a short tap is no hold",
     concat({keyEvent(1.0, KEY_RIGHTALT, 1), keyEvent(1.1, KEY_RIGHTALT, 0)}),
     {}},
};

INSTANTIATE_TEST_SUITE_P(Replays, KeysHold, testing::ValuesIn(kHoldScenarios));

// event7 holds Alt when it goes away.
TEST(KeysHoldProcess, AnUnpluggedKeyboardCancelsItsHold) {
  UmockdevBed bed({{"event7", true, keyEvent(0.3, KEY_LEFTALT, 1)}, {"event8", true, {}}});
  const std::string script = R"(
    (sleep 2; rm "$UMOCKDEV_DIR/dev/input/event7"; sleep 0.5) | "$0")";
  ChildProcess child(under(bed, {"sh", "-c", script, keysBinary()}, {"MIVEX_KEYS_TRIGGER=hold"}));
  EXPECT_EQ(child.waitForExit(15), 0);
  EXPECT_EQ(child.lines(), (std::vector<std::string>{kReady, hold("down"), hold("cancel")}))
      << child.errorText();
}

TEST(KeysHoldProcess, TheEndOfInputCancelsAHoldThatIsDown) {
  UmockdevBed bed({{"event7", true, keyEvent(0.5, KEY_LEFTALT, 1)}});
  ChildProcess child(under(bed, {keysBinary()}, {"MIVEX_KEYS_TRIGGER=hold"}));
  EXPECT_EQ(child.waitForLines(2, 10), (std::vector<std::string>{kReady, hold("down")}));
  child.closeInput();
  EXPECT_EQ(child.waitForExit(10), 0);
  EXPECT_EQ(child.lines(), (std::vector<std::string>{kReady, hold("down"), hold("cancel")}));
}

TEST(KeysSettingsProcess, ABadSettingIsAnErrorLineAndStatus2) {
  UmockdevBed bed({{"event7", true, {}}});
  ChildProcess child(under(bed, {keysBinary()}, {"MIVEX_KEYS_TRIGGER=toggle"}));
  EXPECT_EQ(child.waitForExit(10), 2);
  EXPECT_EQ(
      child.lines(),
      std::vector<std::string>{
          R"({"message":"MIVEX_KEYS_TRIGGER=toggle is not valid: double or hold","type":"error"})"});
}

// 5 000 double taps: more lines than the pipe (about 2 000) and the tool's queue
// (1 000) hold together. umockdev replays about 2 000 taps a second on a quiet machine,
// far fewer on a busy one.
// More double taps than a 4 KiB pipe and the tool's queue of lines hold together, at a
// pace that a reader starved for 100 ms still keeps up with (see floodBed).
constexpr int kFloodTaps = 2'600;
constexpr double kFloodSeconds = 6.5;
constexpr int kPipeBytes = 4096;
// The flood starts a second in; the double tap of Alt comes a second after it.
constexpr double kAltTapAt = 2.0 + kFloodSeconds;
// Every event of the bed has been replayed.
constexpr useconds_t kBedDoneMicros = static_cast<useconds_t>((kAltTapAt + 0.5) * 1e6);

// Taps of Shift, then a double tap of Alt. umockdev replays into a terminal of 4 KiB:
// a replay that far ahead of a starved reader hands it part of an event, which reads as
// a broken device, so the flood is spread out (42 taps fill it: 100 ms of the flood).
UmockdevBed floodBed() {
  std::vector<FakeEvent> taps;
  for (int i = 0; i < kFloodTaps; ++i) {
    const double at = 1.0 + i * (kFloodSeconds / kFloodTaps);
    auto tap = concat({keyEvent(at, KEY_LEFTSHIFT, 1), keyEvent(at, KEY_LEFTSHIFT, 0)});
    taps.insert(taps.end(), tap.begin(), tap.end());
  }
  auto last = concat(
      {keyEvent(kAltTapAt, KEY_LEFTALT, 1), keyEvent(kAltTapAt + 0.05, KEY_LEFTALT, 0),
       keyEvent(kAltTapAt + 0.1, KEY_LEFTALT, 1), keyEvent(kAltTapAt + 0.15, KEY_LEFTALT, 0)});
  taps.insert(taps.end(), last.begin(), last.end());
  return UmockdevBed({{"event7", true, taps}});
}

// Double taps the lines stand for: each line one, plus what it says was dropped
// before it.
long doubleTapsTold(const std::vector<std::string>& lines, std::string& bad) {
  long told = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string rest = lines[i];
    if (auto dropped = numberAfter(lines[i], R"({"dropped":)")) {
      told += dropped->first;
      rest = dropped->second.substr(0, 1) == "," ? "{" + dropped->second.substr(1) : "";
    }
    if (rest != R"({"key":"shift","type":"double"})" &&
        rest != R"({"key":"option","type":"double"})") {
      bad = lines[i];
    }
    ++told;
  }
  return told;
}

// The host reads nothing while the taps come, then closes the tool's input.
TEST(KeysOutput, AHostThatNeverReadsDoesNotHoldTheToolUp) {
  UmockdevBed bed = floodBed();
  ChildProcess child(under(bed, {keysBinary()}, {}));
  child.limitOutputPipe(kPipeBytes);
  const pid_t tool = programUnder(child.pid(), 10);
  ASSERT_GT(tool, 0) << "umockdev-run started no tool";
  usleep(kBedDoneMicros);
  child.closeInput();
  auto closed = std::chrono::steady_clock::now();
  // The tool itself: umockdev-run ends only once its replay thread has written every
  // event, which a busy machine may not have done when the tool ends.
  EXPECT_TRUE(processEnds(tool, 10)) << "the tool did not end at the end of its input";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                  closed);
  RecordProperty("ended_after_input_ms", static_cast<int>(ms.count()));
  // -1: umockdev-run, still replaying to a tool that has ended, had to be killed.
  const int status = child.waitForExit(10);
  EXPECT_TRUE(status == 0 || status == -1) << status;
  std::vector<std::string> lines = child.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], kReady);
  std::string bad;
  doubleTapsTold(lines, bad);
  EXPECT_EQ(bad, "");
}

// The host reads nothing for a while, then reads until the last double tap: the
// lines it gets, with the counts of those dropped, stand for every double tap.
TEST(KeysOutput, LinesDroppedForASlowHostAreCounted) {
  UmockdevBed bed = floodBed();
  ChildProcess child(under(bed, {keysBinary()}, {}));
  child.limitOutputPipe(kPipeBytes);
  usleep(kBedDoneMicros);
  const std::string option = R"({"key":"option","type":"double"})";
  std::vector<std::string> lines;
  // The replay's pace is the machine's: give up only once no line came for a while.
  constexpr auto kStillness = std::chrono::seconds(30);
  auto limit = std::chrono::steady_clock::now() + kStillness;
  while ((lines.empty() || lines.back() != option) && std::chrono::steady_clock::now() < limit) {
    const size_t before = lines.size();
    lines = child.waitForLines(lines.size() + 1, 1);
    if (lines.size() > before) limit = std::chrono::steady_clock::now() + kStillness;
  }
  child.closeInput();
  EXPECT_EQ(child.waitForExit(10), 0);
  lines = child.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), option) << "no line came for 30 s before the last double tap";
  std::string bad;
  EXPECT_EQ(doubleTapsTold(lines, bad), kFloodTaps / 2 + 1);
  EXPECT_EQ(bad, "");
  EXPECT_LT(lines.size(), static_cast<size_t>(kFloodTaps / 2));
}

}  // namespace
}  // namespace mivex::test
