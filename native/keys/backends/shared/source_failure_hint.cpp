/*
 * Builds one line of text from the record of failed attempts: first the causes, then the remedies.
 * For each source one function words the cause and another the remedies, both choosing by the same
 * enum value. A source that was not tried falls out of the switch to a text about the forced
 * choice, or to nothing where it would not help.
 */
#include "backends/shared/source_failure_hint.h"

#include <vector>

namespace mivex {
namespace {

using Evdev = SourceAttempts::Evdev;
using X11 = SourceAttempts::X11;
using Portal = SourceAttempts::Portal;

constexpr char kJoinInputGroup[] =
    "join the 'input' group (sudo usermod -aG input $USER) and log in again";
constexpr char kPortalDesktop[] =
    "use a desktop whose portal offers global shortcuts (KDE Plasma, GNOME 48 or later, "
    "Hyprland)";

// The separator goes only between parts: {"a", "b"} with ", or " gives "a, or b", and an empty
// list gives "".
std::string join(const std::vector<std::string>& parts, const std::string& separator) {
  std::string text;
  for (const auto& part : parts) text += (text.empty() ? "" : separator) + part;
  return text;
}

std::string notTried(const SourceAttempts& a, const char* what) {
  return std::string(what) + " not tried (MIVEX_KEYS_SOURCE=" + a.forced + ")";
}

// True only when X11 was tried and found no DISPLAY; a display that could not be reached does not
// count.
bool waylandOnly(const SourceAttempts& a) {
  return a.x11 == X11::noDisplay && a.wayland;
}

std::string evdevCause(const SourceAttempts& a) {
  switch (a.evdev) {
    case Evdev::denied:
      return "no permission to read the keyboards under /dev/input";
    case Evdev::noKeyboard:
      return "no keyboard under /dev/input";
    case Evdev::notTried:
      break;
  }
  return notTried(a, "/dev/input");
}

// Nothing outside a Wayland session, where the portal is not tried unless forced.
std::string portalCause(const SourceAttempts& a) {
  // Brackets appear only around an actual detail, since a portal attempt can fail without one.
  std::string said = a.portalDetail.empty() ? "" : " (" + a.portalDetail + ")";
  switch (a.portal) {
    case Portal::noBus:
      return "no D-Bus session bus for the desktop portal" + said;
    case Portal::noPortal:
      return "no desktop portal offering global shortcuts" + said;
    case Portal::refused:
      return "the desktop portal did not bind the shortcut" + said;
    case Portal::notTried:
      break;
  }
  // The empty string tells sourceFailureMessage() to leave the portal out of the causes.
  return a.wayland ? notTried(a, "the desktop portal") : "";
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
  return notTried(a, "X11");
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
  // Lifting the forced choice may not be enough, so the group advice comes along with it.
  return {std::string("unset MIVEX_KEYS_SOURCE, ") + kJoinInputGroup + " to read /dev/input"};
}

std::vector<std::string> portalFixes(const SourceAttempts& a) {
  switch (a.portal) {
    case Portal::noBus:
    case Portal::noPortal:
      return {kPortalDesktop};
    case Portal::refused:
      return {"allow the shortcut when the desktop asks for it"};
    case Portal::notTried:
      break;
  }
  // Matches portalCause(): a portal neither tried nor relevant gets no advice either.
  if (!a.wayland) return {};
  return {"unset MIVEX_KEYS_SOURCE to use the desktop portal's global shortcuts"};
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
  // Without a DISPLAY, lifting the forced choice would give X11 nothing to connect to.
  if (a.display.empty()) return {};
  return {"unset MIVEX_KEYS_SOURCE to use the X server at DISPLAY=" + a.display};
}

}  // namespace

// With no keyboard found, no Wayland and no DISPLAY, the line reads "No key event source: no
// keyboard under /dev/input, and no X server (DISPLAY is not set); connect a keyboard, or run it
// in an X session".
std::string sourceFailureMessage(const SourceAttempts& a) {
  std::vector<std::string> fixes = evdevFixes(a);
  auto portal = portalFixes(a);
  fixes.insert(fixes.end(), portal.begin(), portal.end());
  std::string advice;
  // The X11 remedies are left out in this case, though its cause is still named below.
  if (waylandOnly(a)) {
    // There is no X server to fall back to.
    advice =
        "under Wayland only /dev/input and the desktop portal can be read: " + join(fixes, ", or ");
  } else {
    auto more = x11Fixes(a);
    fixes.insert(fixes.end(), more.begin(), more.end());
    advice = join(fixes, ", or ");
  }
  std::vector<std::string> causes = {evdevCause(a)};
  if (std::string cause = portalCause(a); !cause.empty()) causes.push_back(cause);
  // X11 always comes last, because its cause is never empty and can follow the "and".
  std::string found = join(causes, ", ") + ", and " + x11Cause(a);
  return "No key event source: " + found + "; " + advice;
}

std::string sourceFailureHint(const SourceAttempts& a) {
  return "mivex-keys: " + sourceFailureMessage(a) + "\n";
}

}  // namespace mivex
