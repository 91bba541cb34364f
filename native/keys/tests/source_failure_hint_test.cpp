// The hint names the cause that was found and only fixes that can work there.
#include "backends/shared/source_failure_hint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mivex {
namespace {

using Evdev = SourceAttempts::Evdev;
using X11 = SourceAttempts::X11;
using Portal = SourceAttempts::Portal;

// One row of the table: the result of each attempt, and the texts that its hint must and must not
// hold. Only their presence is checked, not their order.
struct HintCase {
  const char* name;
  SourceAttempts attempts;
  std::vector<std::string> mentions;
  // Keeps out causes and advice that do not fit the attempts. The row with no keyboard forbids the
  // group advice, for instance, because no permission was refused there.
  std::vector<std::string> never;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// HintCase. Without it a failing case would print the struct as raw bytes.
void PrintTo(const HintCase& c, std::ostream* out) {
  *out << c.name;
}

// Rows use this both as a required and as a forbidden text. After a rewording the required rows
// fail, while a forbidden text that matches nothing passes silently, so sharing one constant keeps
// the two in step.
const std::string kGroup = "join the 'input' group";

class SourceFailureHint : public testing::TestWithParam<HintCase> {};

TEST_P(SourceFailureHint, NamesTheCauseAndAWorkingFix) {
  std::string hint = sourceFailureHint(GetParam().attempts);
  EXPECT_EQ(hint.rfind("mivex-keys: ", 0), 0u) << hint;
  // The first line feed must be the last character, which rules out a missing one as well as a
  // second. An empty hint would pass here, as size() - 1 wraps round to npos, but it fails the
  // prefix check above.
  EXPECT_EQ(hint.find('\n'), hint.size() - 1) << "one line: " << hint;
  for (const auto& text : GetParam().mentions)
    EXPECT_NE(hint.find(text), std::string::npos) << "missing '" << text << "' in " << hint;
  for (const auto& text : GetParam().never)
    EXPECT_EQ(hint.find(text), std::string::npos) << "unexpected '" << text << "' in " << hint;
}

// The defaults stand for no forced source and an untried portal. As forced comes before portal, a
// row with a portal result must pass an empty string when no source is forced.
SourceAttempts tried(Evdev evdev, X11 x11, std::string display, bool wayland,
                     std::string forced = "", Portal portal = Portal::notTried,
                     std::string portalDetail = "") {
  SourceAttempts a;
  a.evdev = evdev;
  a.x11 = x11;
  a.display = std::move(display);
  a.wayland = wayland;
  a.portal = portal;
  a.portalDetail = std::move(portalDetail);
  a.forced = std::move(forced);
  return a;
}

const std::string kPortalDesktop = "use a desktop whose portal offers global shortcuts";

// Forbidden texts are plain substrings, so none may occur in a required text of the same row.
// Without XInput 2, "the X server at DISPLAY=:7" is required and "no X server" forbidden, which
// tells a lacking server from an absent one.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceFailureHint,
    testing::Values(
        HintCase{"keyboards refused, no DISPLAY",
                 tried(Evdev::denied, X11::noDisplay, "", false),
                 {"no permission to read the keyboards under /dev/input",
                  "no X server (DISPLAY is not set)", kGroup, "run it in an X session"},
                 {"Wayland", "portal"}},
        HintCase{"no keyboard at all, no DISPLAY",
                 tried(Evdev::noKeyboard, X11::noDisplay, "", false),
                 {"no keyboard under /dev/input", "connect a keyboard", "run it in an X session"},
                 {"permission", kGroup}},
        HintCase{"keyboards refused, X server gone",
                 tried(Evdev::denied, X11::unreachable, ":7", false),
                 {"no X server reachable at DISPLAY=:7", kGroup},
                 {"DISPLAY is not set"}},
        HintCase{"X server without XInput 2",
                 tried(Evdev::noKeyboard, X11::noXInput2, ":7", false),
                 {"the X server at DISPLAY=:7 lacks XInput 2.1", "XInput 2.1"},
                 {"no X server"}},
        HintCase{"Wayland without X or a portal: the group or another desktop",
                 tried(Evdev::denied, X11::noDisplay, "", true, "", Portal::noPortal,
                       "No such interface"),
                 {"a Wayland session without X",
                  "no desktop portal offering global shortcuts (No such interface)",
                  "under Wayland only /dev/input and the desktop portal can be read", kGroup,
                  kPortalDesktop},
                 {"X session", "no X server"}},
        HintCase{"Wayland without a session bus",
                 tried(Evdev::denied, X11::noDisplay, "", true, "", Portal::noBus),
                 {"no D-Bus session bus", kPortalDesktop, kGroup},
                 {"X session"}},
        HintCase{"the shortcut declined",
                 tried(Evdev::notTried, X11::notTried, "", true, "portal", Portal::refused,
                       "the shortcut was declined"),
                 {"MIVEX_KEYS_SOURCE=portal", "the shortcut was declined",
                  "allow the shortcut when the desktop asks for it"},
                 {"no X server", kPortalDesktop}},
        HintCase{"evdev forced while an X server runs",
                 tried(Evdev::denied, X11::notTried, ":3", false, "evdev"),
                 {"MIVEX_KEYS_SOURCE=evdev", kGroup,
                  "unset MIVEX_KEYS_SOURCE to use the X server at DISPLAY=:3"},
                 {"no X server", "DISPLAY is not set", "portal"}},
        HintCase{"evdev forced without DISPLAY",
                 tried(Evdev::noKeyboard, X11::notTried, "", false, "evdev"),
                 {"MIVEX_KEYS_SOURCE=evdev", "connect a keyboard"},
                 {"no X server", "use the X server"}},
        HintCase{"x11 forced, no X server",
                 tried(Evdev::notTried, X11::unreachable, ":4", false, "x11"),
                 {"MIVEX_KEYS_SOURCE=x11", "no X server reachable at DISPLAY=:4",
                  "unset MIVEX_KEYS_SOURCE", kGroup},
                 {"no permission", "connect a keyboard"}},
        HintCase{"x11 forced under Wayland",
                 tried(Evdev::notTried, X11::noDisplay, "", true, "x11"),
                 {"under Wayland only /dev/input and the desktop portal can be read",
                  "the desktop portal not tried (MIVEX_KEYS_SOURCE=x11)",
                  "unset MIVEX_KEYS_SOURCE to use the desktop portal's global shortcuts", kGroup},
                 {"X session"}}));

// Ties the two functions together for the same attempts: the hint here starts with "mivex-keys: No
// key event source: ".
TEST(SourceFailureMessage, IsTheHintWithoutItsPrefixAndLineFeed) {
  SourceAttempts a = tried(Evdev::denied, X11::noDisplay, "", false);
  EXPECT_EQ(sourceFailureHint(a), "mivex-keys: " + sourceFailureMessage(a) + "\n");
  EXPECT_EQ(sourceFailureMessage(a).rfind("No key event source: ", 0), 0u);
}

}  // namespace
}  // namespace mivex
