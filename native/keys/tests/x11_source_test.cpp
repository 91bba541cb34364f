// The X11 source end to end: the tool against a private Xvfb, keys pressed with
// xdotool by X key code.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/umockdev_bed.h"

namespace mivex::test {
namespace {

const std::string kReady = R"({"type":"ready"})";
const std::string kOption = R"({"key":"option","type":"double"})";
const std::string kShift = R"({"key":"shift","type":"double"})";

// X key codes of the server's default keymap.
const std::string kAltL = "64", kAltR = "108", kShiftL = "50", kShiftR = "62", kControlL = "37",
                  kLetterA = "38";

// Without the variable the path is relative to the working directory of the test run.
std::string harness(const std::string& script) {
  const char* dir = std::getenv("MIVEX_X11_HARNESS");
  return std::string(dir ? dir : "test-harness/x11") + "/" + script;
}

std::vector<std::string> tap(const std::string& code) {
  return {"keydown", code, "keyup", code};
}

// Joins the parts into one chain, so that a single press-keys call plays the whole scenario.
std::vector<std::string> steps(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

struct X11Scenario {
  const char* name;
  std::vector<std::string> keys;  // an xdotool command chain
  std::vector<std::string> expected;
};

void PrintTo(const X11Scenario& s, std::ostream* out) {
  *out << s.name;
}

// One private Xvfb for all tests of a suite.
template <typename Base>
class WithXvfb : public Base {
 protected:
  static void SetUpTestSuite() {
    // The script prints the display and the server's process id on one line. pclose waits for the
    // script to end, so the server has to go on running without it. If the start fails, display_
    // stays empty and the tests stop at their first assertion.
    FILE* started = popen(harness("start-xvfb").c_str(), "r");
    char line[64] = {};
    if (started && fgets(line, sizeof line, started)) std::istringstream(line) >> display_ >> pid_;
    if (started) pclose(started);
  }
  static void TearDownTestSuite() {
    if (!pid_.empty()) ChildProcess({{harness("stop-xvfb"), pid_}}).waitForExit(5);
  }

  // Static because the suite's set-up and tear-down are static. Each Base gives a class with its
  // own pair, so KeysX11 and KeysX11Hint each start a server of their own.
  static inline std::string display_, pid_;
};

// The ASan runtime accepts umockdev's library preloaded before it.

class KeysX11 : public WithXvfb<testing::TestWithParam<X11Scenario>> {
 protected:
  // Runs the tool, presses the keys, then closes its input; returns its lines.
  std::vector<std::string> run(const ChildProcess::Options& tool) {
    ChildProcess child(tool);
    // Keys pressed before the tool listens would be lost, so nothing is pressed until the ready
    // line has come.
    EXPECT_EQ(child.waitForLines(1, 10), std::vector<std::string>{kReady}) << child.errorText();
    std::vector<std::string> press = {harness("press-keys"), display_};
    press.insert(press.end(), GetParam().keys.begin(), GetParam().keys.end());
    EXPECT_EQ(ChildProcess({press}).waitForExit(10), 0);
    // Asks for one line more than should come, so a good run waits the full 0.5 s and a surplus
    // line is still caught. With one expected line the wait is for 3, while only ready and that
    // line should arrive.
    child.waitForLines(GetParam().expected.size() + 2, 0.5);
    // The end of its input is what tells the tool to finish; the wait that follows also reads the
    // rest of its output.
    child.closeInput();
    EXPECT_EQ(child.waitForExit(10), 0);
    return child.lines();
  }

  std::vector<std::string> expected() const {
    std::vector<std::string> lines = {kReady};
    lines.insert(lines.end(), GetParam().expected.begin(), GetParam().expected.end());
    return lines;
  }
};

TEST_P(KeysX11, ForcedX11SourceWritesExpectedLines) {
  ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
  ChildProcess::Options tool{{keysBinary()}, {"DISPLAY=" + display_, "MIVEX_KEYS_SOURCE=x11"}};
  EXPECT_EQ(run(tool), expected());
}

// With no keyboard node to read, the automatic choice falls back to X11.
TEST_P(KeysX11, FallsBackToX11WithoutKeyboardNodes) {
  ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
  UmockdevBed bed({{"event9", false, {}}});
  ChildProcess::Options tool{bed.command({keysBinary()}),
                             {"DISPLAY=" + display_, umockdevAsanOptions()},
                             {"MIVEX_KEYS_SOURCE"}};
  EXPECT_EQ(run(tool), expected());
}

// An empty expected list means that nothing may follow the ready line. The pause of 0.6 s has to
// stay longer than the tool's limit between two taps, while the taps of the other rows must fall
// within it.
const X11Scenario kScenarios[] = {
    {"double tap of left alt", steps({tap(kAltL), tap(kAltL)}), {kOption}},
    {"left then right alt", steps({tap(kAltL), tap(kAltR)}), {kOption}},
    {"left then right shift", steps({tap(kShiftL), tap(kShiftR)}), {kShift}},
    {"a letter between the taps cancels them", steps({tap(kAltL), tap(kLetterA), tap(kAltL)}), {}},
    {"alt taps with control held are no taps",
     steps({{"keydown", kControlL}, tap(kAltL), tap(kAltL), {"keyup", kControlL}}),
     {}},
    {"a second tap after the limit starts a new pair",
     steps({tap(kAltL), {"sleep", "0.6"}, tap(kAltL)}),
     {}},
};

INSTANTIATE_TEST_SUITE_P(Xvfb, KeysX11, testing::ValuesIn(kScenarios));

class KeysX11Hint : public WithXvfb<testing::Test> {};

// A running X server that the forced evdev source leaves out is no missing one.
TEST_F(KeysX11Hint, ForcedEvdevWithAnXServerPointsToIt) {
  ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
  UmockdevBed bed({{"event9", false, {}}});
  ChildProcess child({bed.command({keysBinary()}),
                      {"DISPLAY=" + display_, "MIVEX_KEYS_SOURCE=evdev", umockdevAsanOptions()},
                      {"WAYLAND_DISPLAY"}});
  EXPECT_EQ(child.waitForExit(10), 2);
  EXPECT_EQ(child.errorText().find("no X server"), std::string::npos) << child.errorText();
  EXPECT_NE(
      child.errorText().find("unset MIVEX_KEYS_SOURCE to use the X server at DISPLAY=" + display_),
      std::string::npos)
      << child.errorText();
}

class KeysX11Hold : public WithXvfb<testing::Test> {
 protected:
  // The tool in hold mode with left Alt held until it says down.
  std::unique_ptr<ChildProcess> holding() {
    auto tool = std::make_unique<ChildProcess>(ChildProcess::Options{
        {keysBinary()},
        {"DISPLAY=" + display_, "MIVEX_KEYS_SOURCE=x11", "MIVEX_KEYS_TRIGGER=hold"},
        {"MIVEX_KEYS_KEYS"}});
    EXPECT_EQ(tool->waitForLines(1, 10), std::vector<std::string>{kReady});
    EXPECT_EQ(ChildProcess({{harness("press-keys"), display_, "keydown", kAltL}}).waitForExit(10),
              0);
    EXPECT_EQ(tool->waitForLines(2, 10), (std::vector<std::string>{kReady, kAltDown}));
    return tool;
  }

  const std::string kAltDown = R"({"key":"option","state":"down","type":"hold"})";
  const std::string kAltCancel = R"({"key":"option","state":"cancel","type":"hold"})";
};

TEST_F(KeysX11Hold, AMouseButtonCancelsButTheWheelDoesNot) {
  ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
  auto tool = holding();
  auto xdotool = [&](std::vector<std::string> steps) {
    steps.insert(steps.begin(), {"env", "DISPLAY=" + display_, "xdotool"});
    EXPECT_EQ(ChildProcess({steps}).waitForExit(10), 0);
  };
  xdotool({"click", "4", "click", "5"});
  xdotool({"click", "1"});
  EXPECT_EQ(tool->waitForLines(3, 10), (std::vector<std::string>{kReady, kAltDown, kAltCancel}));
  xdotool({"keyup", kAltL});
  tool->closeInput();
  EXPECT_EQ(tool->waitForExit(10), 0);
  EXPECT_EQ(tool->lines(), (std::vector<std::string>{kReady, kAltDown, kAltCancel}));
}

// A suite of its own: it ends its X server.
class KeysX11Lost : public KeysX11Hold {};

// The X server goes away while Alt is held: the cancel comes before Xlib ends the tool.
TEST_F(KeysX11Lost, TheXServerGoingAwayCancelsTheHold) {
  ASSERT_FALSE(display_.empty()) << "Xvfb did not start";
  auto tool = holding();
  EXPECT_EQ(ChildProcess({{harness("stop-xvfb"), pid_}}).waitForExit(10), 0);
  pid_.clear();
  EXPECT_EQ(tool->waitForExit(10), 1);
  EXPECT_EQ(tool->lines(), (std::vector<std::string>{kReady, kAltDown, kAltCancel}));
}

}  // namespace
}  // namespace mivex::test
