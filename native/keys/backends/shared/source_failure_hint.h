#pragma once

#include <string>

namespace mivex {

// Why no key event source could be opened, as far as each was tried.
struct SourceAttempts {
  enum class Evdev { notTried, noKeyboard, denied };
  enum class X11 { notTried, noDisplay, unreachable, noXInput2 };
  Evdev evdev = Evdev::notTried;
  X11 x11 = X11::notTried;
  std::string display;   // DISPLAY; empty when unset
  bool wayland = false;  // WAYLAND_DISPLAY is set
};

// One plain-text line for the user on what is missing and how to get it.
std::string sourceFailureHint(const SourceAttempts& attempts);

}  // namespace mivex
