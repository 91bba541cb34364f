#pragma once

#include <string>

namespace mivex {

// Why no key event source could be opened, as far as each was tried.
struct SourceAttempts {
  enum class Evdev { notTried, noKeyboard, denied };
  enum class X11 { notTried, noDisplay, unreachable, noXInput2 };
  enum class Portal { notTried, noBus, noPortal, refused };
  Evdev evdev = Evdev::notTried;
  X11 x11 = X11::notTried;
  std::string display;   // DISPLAY; empty when unset
  bool wayland = false;  // WAYLAND_DISPLAY is set
  Portal portal = Portal::notTried;
  std::string portalDetail;  // what the bus or the portal said
  std::string forced;        // MIVEX_KEYS_SOURCE when it named a source
};

// One line for the user on what is missing and how to get it: the message of the
// error line.
std::string sourceFailureMessage(const SourceAttempts& attempts);
// The same as plain text for standard error: "mivex-keys: ", the message, a line feed.
std::string sourceFailureHint(const SourceAttempts& attempts);

}  // namespace mivex
