#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/event_line.h"
#include "core/mod.h"

namespace mivex {

// Longest press-to-release time of a tap, in seconds.
inline constexpr double TAP_MAX = 0.3;
// Longest time between the releases that end the two taps of a double tap.
inline constexpr double DOUBLE_MAX = 0.4;

// Turns modifier changes and key presses into double lines for Option and Shift.
// Called from the event-loop thread only; takes no locks.
class Detector {
 public:
  using Emit = std::function<void(const EventLine&)>;

  explicit Detector(Emit emitLine = emit);

  // A modifier change: the key code of the key that changed and the flags word
  // after the change, at `now` seconds on a monotonic clock.
  void flagsChanged(int64_t keyCode, uint64_t flags, double now);
  // Any other key press, auto-repeats included.
  void keyDown();

 private:
  struct Tap {
    Mod mod;
    double at;
  };

  void release(Mod mod, double now);

  Emit emit_;
  std::optional<Mod> downMod_;
  double downAt_ = 0;
  bool dirty_ = false;
  std::optional<Tap> lastTap_;
};

}  // namespace mivex
