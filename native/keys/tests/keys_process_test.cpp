// The mivex-keys program end to end: its start, its lines and its exit status,
// with keyboards presented by umockdev as /dev/input nodes.
#include <gtest/gtest.h>
#include <linux/input.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/umockdev_bed.h"

namespace mivex::test {
namespace {

const std::string kReady = R"({"type":"ready"})";
// The error line carries the cause and the remedy that standard error tells too.
std::vector<std::string> errorLine(const ChildProcess& child) {
  // Standard error holds "mivex-keys: ", the message and a newline. Cutting one character from the
  // end and the prefix from the front leaves the message, so the child must have ended and written
  // at least the prefix.
  std::string hint = child.errorText();
  std::string message = hint.substr(0, hint.size() - 1).substr(std::string("mivex-keys: ").size());
  // The message goes in unescaped, so this matches only causes without quotes or backslashes.
  return {R"({"message":")" + message + R"(","type":"error"})"};
}
// Lines are compared as whole strings, so the order of the members matters too.
const std::string kOption = R"({"key":"option","type":"double"})";
const std::string kShift = R"({"key":"shift","type":"double"})";

// Wraps the program in the bed's command and fixes its environment. The names at the end are those
// that would let a developer's own session change which source is picked. The dead display case
// sets DISPLAY and expects it to be seen, so a value in setEnv has to win over that list.
ChildProcess::Options under(const UmockdevBed& bed, std::vector<std::string> program,
                            std::vector<std::string> setEnv = {}) {
  setEnv.push_back(umockdevAsanOptions());
  return {bed.command(program),
          setEnv,
          {"DISPLAY", "MIVEX_KEYS_SOURCE", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS",
           "XDG_RUNTIME_DIR"}};
}

// Joins the parts in the order given without sorting by time, so callers list them in time order.
std::vector<FakeEvent> concat(std::initializer_list<std::vector<FakeEvent>> parts) {
  std::vector<FakeEvent> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A tap lasts 0.1 s: taps at 1.0 and 1.2 leave 0.1 s between the first release and the second
// press.
std::vector<FakeEvent> tapAt(double at, uint16_t code) {
  return concat({keyEvent(at, code, 1), keyEvent(at + 0.1, code, 0)});
}

// Its letter key would cancel a pair if the node were read as a keyboard.
FakeDevice pointer() {
  // The press at 1.15 falls in the gap between taps at 1.0 and 1.2, where a key that was read
  // would do harm.
  return {"event9", false, keyEvent(1.15, KEY_Q, 1)};
}

TEST(KeysProcess, NoSourceWritesTheErrorLineAndAHintOfTheCauseThenStatus2) {
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> mentions;
  };
  // Only a pointer: nothing to listen to, whatever the choice.
  UmockdevBed bed({pointer()});
  // The mentions are fragments to be found anywhere in the message, so its remaining wording may
  // change freely.
  const Case cases[] = {
      {"automatic", {}, {"no keyboard under /dev/input", "no X server (DISPLAY is not set)"}},
      {"evdev", {"MIVEX_KEYS_SOURCE=evdev"}, {"no keyboard", "MIVEX_KEYS_SOURCE=evdev"}},
      {"x11", {"MIVEX_KEYS_SOURCE=x11"}, {"MIVEX_KEYS_SOURCE=x11", "join the 'input' group"}},
      {"wayland",
       {"WAYLAND_DISPLAY=wayland-0"},
       {"under Wayland only /dev/input and the desktop portal can be read",
        "no D-Bus session bus"}},
      {"dead display", {"DISPLAY=:9999"}, {"no X server reachable at DISPLAY=:9999"}},
  };
  for (const Case& c : cases) {
    ChildProcess child(under(bed, {keysBinary()}, c.env));
    EXPECT_EQ(child.waitForExit(10), 2) << c.name;
    // Stops the test here, because errorLine cuts this prefix off and would throw on a text
    // shorter than it.
    ASSERT_EQ(child.errorText().rfind("mivex-keys: No key event source: ", 0), 0u) << c.name;
    EXPECT_EQ(child.lines(), errorLine(child)) << c.name;
    for (const auto& text : c.mentions) {
      EXPECT_NE(child.errorText().find(text), std::string::npos)
          << c.name << ": " << child.errorText();
    }
  }
}

TEST(KeysProcess, ArgumentsAreAnsweredWithoutListening) {
  struct Case {
    const char* argument;
    int status;
    const char* out;  // start of standard output
    const char* err;
  };
  // The expected output is only a prefix, which leaves the version number out of the comparison;
  // standard error has to match in full.
  const Case cases[] = {{"--version", 0, "mivex-keys ", ""},
                        {"--help", 0, "usage: mivex-keys", ""},
                        {"--bogus", 2, "", "usage: mivex-keys [--help | --version]\n"}};
  for (const Case& c : cases) {
    ChildProcess child({{keysBinary(), c.argument}});
    EXPECT_EQ(child.waitForExit(10), c.status) << c.argument;
    std::vector<std::string> lines = child.lines();
    EXPECT_EQ(lines.empty() ? "" : lines[0].substr(0, std::string(c.out).size()), c.out)
        << c.argument;
    EXPECT_EQ(child.errorText(), c.err) << c.argument;
  }
}

TEST(KeysProcess, UnreadableKeyboardIsAPermissionError) {
  UmockdevBed bed({{"event7", true, {}}});
  // Root reads a node whatever its mode, so under root the tool is started with an unprivileged
  // user and no extra groups; otherwise the permission error could not occur.
  std::string drop = geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
  // The bed and umockdev's own socket stay reachable; the node itself does not.
  const std::string script =
      "chmod 755 \"$UMOCKDEV_DIR\" && "
      "chmod 777 \"$UMOCKDEV_DIR/ioctl/dev/input/event7\" && exec " +
      drop + "\"$0\"";
  // With sh -c, the argument after the script becomes $0, which is how the tool's path gets in.
  // The exec replaces the shell, so the status seen is the tool's own.
  ChildProcess child(under(bed, {"sh", "-c", script, keysBinary()}));
  EXPECT_EQ(child.waitForExit(10), 2);
  EXPECT_EQ(child.lines(), errorLine(child));
  EXPECT_NE(child.lines()[0].find("no permission"), std::string::npos) << child.errorText();
}

TEST(KeysProcess, ReadyOnceThenEndsAtTheEndOfInput) {
  UmockdevBed bed({{"event7", true, {}}});
  ChildProcess child(under(bed, {keysBinary()}));
  EXPECT_EQ(child.waitForLines(1, 10), std::vector<std::string>{kReady});
  child.writeInput("START\nanything\n");
  // Asks for a second line that must not come: after half a second the ready line is still alone,
  // so text on the input neither triggers anything nor ends the tool.
  EXPECT_EQ(child.waitForLines(2, 0.5), std::vector<std::string>{kReady});
  child.closeInput();
  EXPECT_EQ(child.waitForExit(10), 0);
  EXPECT_EQ(child.lines(), std::vector<std::string>{kReady});
}

TEST(KeysProcess, InputAlreadyAtItsEndGivesReadyThenStatus0) {
  UmockdevBed bed({{"event7", true, {}}});
  auto options = under(bed, {keysBinary()});
  // The input has ended before the tool first looks at it, and the ready line must still come
  // before the exit.
  options.inputAtEnd = true;
  ChildProcess child(options);
  EXPECT_EQ(child.waitForExit(10), 0);
  EXPECT_EQ(child.lines(), std::vector<std::string>{kReady});
}

struct EvdevScenario {
  const char* name;
  std::vector<FakeDevice> devices;
  std::vector<std::string> expected;  // after the ready line
};

void PrintTo(const EvdevScenario& s, std::ostream* out) {
  *out << s.name;
}

class KeysEvdev : public testing::TestWithParam<EvdevScenario> {};

// Runs the tool through the replayed events, which leave it a second to start,
// then closes its input.
TEST_P(KeysEvdev, WritesExpectedLines) {
  // Declared before the child so that it is destroyed after it, and the device nodes outlast the
  // tool.
  UmockdevBed bed(GetParam().devices);
  ChildProcess child(under(bed, {keysBinary()}));
  ASSERT_EQ(child.waitForLines(1, 10), std::vector<std::string>{kReady});
  // The latest event in the table is a release at 1.3 s, so two seconds cover the replay. A row
  // with later events needs a longer wait, or the input closes before they are read.
  usleep(2'000'000);
  child.closeInput();
  EXPECT_EQ(child.waitForExit(10), 0);
  std::vector<std::string> expected = {kReady};
  expected.insert(expected.end(), GetParam().expected.begin(), GetParam().expected.end());
  // Read after the exit, so a line too many fails as surely as a missing one.
  EXPECT_EQ(child.lines(), expected) << child.errorText();
}

// An event value of 1 is a press, 0 a release and 2 an auto-repeat. A repeated Shift leaves its
// tap intact, while a repeated letter counts as a key between the taps and cancels the pair. In
// the last row the first Shift has no release event at all: after SYN_DROPPED the tool must find
// the key up by itself, or the tap at 1.2 would have nothing to pair with.
const EvdevScenario kEvdevScenarios[] = {
    {"alt taps on two keyboards pair; the pointer is not read",
     {{"event7", true, tapAt(1.0, KEY_LEFTALT)},
      {"event8", true, tapAt(1.2, KEY_RIGHTALT)},
      pointer()},
     {kOption}},
    {"control held on another keyboard makes the taps dirty",
     {{"event7", true, keyEvent(0.8, KEY_LEFTCTRL, 1)},
      {"event8", true, concat({tapAt(1.0, KEY_LEFTALT), tapAt(1.2, KEY_LEFTALT)})}},
     {}},
    {"auto-repeat of shift is no change",
     {{"event7", true,
       concat({keyEvent(1.0, KEY_LEFTSHIFT, 1), keyEvent(1.05, KEY_LEFTSHIFT, 2),
               keyEvent(1.1, KEY_LEFTSHIFT, 0), tapAt(1.2, KEY_RIGHTSHIFT)})}},
     {kShift}},
    {"a repeated letter between the taps cancels them",
     {{"event7", true,
       concat({tapAt(1.0, KEY_LEFTALT), keyEvent(1.15, KEY_A, 2), tapAt(1.2, KEY_LEFTALT)})}},
     {}},
    {"keys that went up while events were dropped are released",
     {{"event7", true,
       concat({keyEvent(1.0, KEY_LEFTSHIFT, 1),
               {{1.1, EV_SYN, SYN_DROPPED, 0}},
               tapAt(1.2, KEY_LEFTSHIFT)})}},
     {kShift}},
};

INSTANTIATE_TEST_SUITE_P(Replays, KeysEvdev, testing::ValuesIn(kEvdevScenarios));

// event8 appears while the tool runs; event7, which holds Control, goes away.
TEST(KeysProcess, HotplugOpensNewKeyboardsAndReleasesWhatRemovedOnesHeld) {
  UmockdevBed bed({{"event7", true, keyEvent(0.3, KEY_LEFTCTRL, 1)},
                   {"event8", true, concat({tapAt(1.3, KEY_LEFTALT), tapAt(1.5, KEY_LEFTALT)})}});
  // The order of steps carries the test. The event8 link first appears at about 0.7 s pointing at
  // nothing, so opening it fails; at 0.9 s its target exists and touch -h signals a change, which
  // must lead to another try. At 1.1 s event7 goes, and its Control has to be released before the
  // Alt taps at 1.3 and 1.5, or they would be dirty and give no line. The tool's input ends when
  // the sleep of 2.2 s does.
  const std::string script = R"(
    dev="$UMOCKDEV_DIR/dev/input"; hold="$UMOCKDEV_DIR/hold"; mkdir "$hold"
    target=$(readlink "$dev/event8"); rm "$dev/event8"
    sleep 2.2 | "$0" & sleep 0.7
    ln -s "$hold/late" "$dev/event8"
    sleep 0.2; ln -s "$target" "$hold/late"; touch -h "$dev/event8"
    sleep 0.2; rm "$dev/event7"
    wait)";
  ChildProcess child(under(bed, {"sh", "-c", script, keysBinary()}));
  EXPECT_EQ(child.waitForExit(15), 0);
  EXPECT_EQ(child.lines(), (std::vector<std::string>{kReady, kOption})) << child.errorText();
}

}  // namespace
}  // namespace mivex::test
