/*
 * Builds the failure line from two independent halves: a cause for each source, then the remedies
 * that fit those causes. Each half switches on the recorded outcome of its source. A Wayland
 * session without an X display is treated apart, since X remedies would be no help there.
 */
#include "backends/shared/source_failure_hint.h"

#include <vector>

namespace mivex {
namespace {

using Evdev = SourceAttempts::Evdev;
using X11 = SourceAttempts::X11;

constexpr char kJoinInputGroup[] =
    "join the 'input' group (sudo usermod -aG input $USER) and log in again";

std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  // The separator goes only between parts: "a" and "b" with ", or " give "a, or b", and an empty
  // list gives an empty text.
  for (const auto& part : parts) text += (text.empty() ? "" : separator) + part;
  return text;
}

bool waylandOnly(const SourceAttempts& a) {
  // Needs X11 to have been tried: with evdev forced, the outcome is notTried and the ordinary
  // advice is used.
  return a.x11 == X11::noDisplay && a.wayland;
}

std::string evdevCause(const SourceAttempts& a) {
  switch (a.evdev) {
    case Evdev::denied:
      return "no permission to read the keyboards under /dev/input";
    case Evdev::noKeyboard:
      return "no keyboard under /dev/input";
    case Evdev::notTried:
      // Leaves the switch for the return at the end, which serves the source that was not tried.
      // The other three switches work the same way.
      break;
  }
  return "/dev/input not tried (MIVEX_KEYS_SOURCE=x11)";
}

std::string x11Cause(const SourceAttempts& a) {
  switch (a.x11) {
    case X11::noDisplay:
      return a.wayland ? "a Wayland session without X (WAYLAND_DISPLAY is set, DISPLAY is not)"
                       : "no X server (DISPLAY is not set)";
    case X11::unreachable:
      return "no X server reachable at DISPLAY=" + a.display;
    case X11::noXInput2:
      return "the X server at DISPLAY=" + a.display + " lacks XInput 2.1";
    case X11::notTried:
      break;
  }
  return "X11 not tried (MIVEX_KEYS_SOURCE=evdev)";
}

std::vector<std::string> evdevFixes(const SourceAttempts& a) {
  switch (a.evdev) {
    case Evdev::denied:
      return {kJoinInputGroup};
    case Evdev::noKeyboard:
      return {"connect a keyboard"};
    case Evdev::notTried:
      break;
  }
  // The std::string is needed for the + that follows, as two character pointers can't be added.
  return {std::string("unset MIVEX_KEYS_SOURCE, ") + kJoinInputGroup + " to read /dev/input"};
}

std::vector<std::string> x11Fixes(const SourceAttempts& a) {
  switch (a.x11) {
    case X11::noDisplay:
      return {"run it in an X session"};
    case X11::unreachable:
      return {"check that the X server at DISPLAY=" + a.display +
              " runs and lets this user connect"};
    case X11::noXInput2:
      return {"use an X server with XInput 2.1"};
    case X11::notTried:
      break;
  }
  // Without a display there is nothing to point the user to, so only the evdev remedies remain.
  if (a.display.empty()) return {};
  return {"unset MIVEX_KEYS_SOURCE to use the X server at DISPLAY=" + a.display};
}

}  // namespace

std::string sourceFailureHint(const SourceAttempts& a) {
  std::vector<std::string> fixes = evdevFixes(a);
  std::string advice;
  if (waylandOnly(a)) {
    // There is no X server to fall back to: /dev/input is the only way.
    advice = "under Wayland only /dev/input can be read: " + join(fixes, ", or ");
  } else {
    auto more = x11Fixes(a);
    fixes.insert(fixes.end(), more.begin(), more.end());
    advice = join(fixes, ", or ");
  }
  // Denied access plus a Wayland-only session gives "no permission to read...", then "and a
  // Wayland session without X...", then after the semicolon the advice to join the input group.
  return "mivex-keys: " + evdevCause(a) + ", and " + x11Cause(a) + "; " + advice + "\n";
}

}  // namespace mivex
