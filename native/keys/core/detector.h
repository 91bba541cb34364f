#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/event_line.h"
#include "core/key_trigger.h"
#include "core/mod.h"
#include "core/trigger_keys.h"

namespace mivex {

// Longest press-to-release time of a tap, in seconds.
inline constexpr double TAP_MAX = 0.3;
// Longest time between the releases that end the two taps of a double tap.
inline constexpr double DOUBLE_MAX = 0.4;

// Turns modifier changes and key presses into double lines, by default for Option
// and Shift. Called from the event-loop thread only; takes no locks.
class Detector final : public KeyTrigger {
 public:
  using Emit = std::function<void(const EventLine&)>;

  explicit Detector(Emit emitLine = emit, TriggerKeys keys = TriggerKeys::standard(),
                    double tapMax = TAP_MAX, double doubleMax = DOUBLE_MAX);

  // A modifier change: the key code of the key that changed and the flags word
  // after the change, at `now` seconds on a monotonic clock.
  void flagsChanged(int64_t keyCode, uint64_t flags, double now) override;
  // Any other key press, auto-repeats included.
  void keyDown();
  void otherKeyDown(double) override { keyDown(); }

 private:
  struct Tap {
    size_t key;
    double at;
  };

  void release(size_t key, double now);

  Emit emit_;
  TriggerKeys keys_;
  double tapMax_;
  double doubleMax_;
  std::optional<size_t> downKey_;
  double downAt_ = 0;
  bool dirty_ = false;
  std::optional<Tap> lastTap_;
};

}  // namespace mivex
