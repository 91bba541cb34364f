// The hint names the cause that was found and only fixes that can work there.
#include "backends/shared/source_failure_hint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivex {
namespace {

using Evdev = SourceAttempts::Evdev;
using X11 = SourceAttempts::X11;

// Both lists hold plain substrings of the hint: each entry of mentions has to occur, and no entry
// of never may. The second list catches advice that cannot help in that situation, such as joining
// the group when there is no keyboard to read.
struct HintCase {
  const char* name;
  SourceAttempts attempts;
  std::vector<std::string> mentions;
  std::vector<std::string> never;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the bytes of the struct.
void PrintTo(const HintCase& c, std::ostream* out) {
  *out << c.name;
}

const std::string kGroup = "join the 'input' group";

class SourceFailureHint : public testing::TestWithParam<HintCase> {};

TEST_P(SourceFailureHint, NamesTheCauseAndAWorkingFix) {
  std::string hint = sourceFailureHint(GetParam().attempts);
  EXPECT_EQ(hint.rfind("mivex-keys: ", 0), 0u) << hint;
  // The first newline must also be the last character. For a hint without any text both sides
  // would be npos and agree, so it is the prefix check above that catches that case.
  EXPECT_EQ(hint.find('\n'), hint.size() - 1) << "one line: " << hint;
  for (const auto& text : GetParam().mentions)
    EXPECT_NE(hint.find(text), std::string::npos) << "missing '" << text << "' in " << hint;
  for (const auto& text : GetParam().never)
    EXPECT_EQ(hint.find(text), std::string::npos) << "unexpected '" << text << "' in " << hint;
}

// The initialisers give the evdev result, the X11 result, the DISPLAY value and whether this is a
// Wayland session. notTried goes with MIVEX_KEYS_SOURCE forcing the other source, and then the
// hint has to name that variable. With x11 forced, the way out takes two steps, unsetting the
// variable and joining the group, so both texts are expected together. A display such as :7 has to
// come back in the text as DISPLAY=:7.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceFailureHint,
    testing::Values(
        HintCase{"keyboards refused, no DISPLAY",
                 {Evdev::denied, X11::noDisplay, "", false},
                 {"no permission to read the keyboards under /dev/input",
                  "no X server (DISPLAY is not set)", kGroup, "run it in an X session"},
                 {"Wayland"}},
        HintCase{"no keyboard at all, no DISPLAY",
                 {Evdev::noKeyboard, X11::noDisplay, "", false},
                 {"no keyboard under /dev/input", "connect a keyboard", "run it in an X session"},
                 {"permission", kGroup}},
        HintCase{"keyboards refused, X server gone",
                 {Evdev::denied, X11::unreachable, ":7", false},
                 {"no X server reachable at DISPLAY=:7", kGroup},
                 {"DISPLAY is not set"}},
        HintCase{"X server without XInput 2",
                 {Evdev::noKeyboard, X11::noXInput2, ":7", false},
                 {"the X server at DISPLAY=:7 lacks XInput 2.1", "XInput 2.1"},
                 {"no X server"}},
        HintCase{
            "Wayland without X: only the group works",
            {Evdev::denied, X11::noDisplay, "", true},
            {"a Wayland session without X", "under Wayland only /dev/input can be read", kGroup},
            {"X session", "no X server"}},
        HintCase{"evdev forced while an X server runs",
                 {Evdev::denied, X11::notTried, ":3", false},
                 {"MIVEX_KEYS_SOURCE=evdev", kGroup,
                  "unset MIVEX_KEYS_SOURCE to use the X server at DISPLAY=:3"},
                 {"no X server", "DISPLAY is not set"}},
        HintCase{"evdev forced without DISPLAY",
                 {Evdev::noKeyboard, X11::notTried, "", false},
                 {"MIVEX_KEYS_SOURCE=evdev", "connect a keyboard"},
                 {"no X server", "use the X server"}},
        HintCase{"x11 forced, no X server",
                 {Evdev::notTried, X11::unreachable, ":4", false},
                 {"MIVEX_KEYS_SOURCE=x11", "no X server reachable at DISPLAY=:4",
                  "unset MIVEX_KEYS_SOURCE", kGroup},
                 {"no permission", "connect a keyboard"}},
        HintCase{"x11 forced under Wayland",
                 {Evdev::notTried, X11::noDisplay, "", true},
                 {"under Wayland only /dev/input can be read", "unset MIVEX_KEYS_SOURCE", kGroup},
                 {"X session"}}));

}  // namespace
}  // namespace mivex
