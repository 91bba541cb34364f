#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "core/event_line.h"
#include "core/key_trigger.h"
#include "core/trigger_keys.h"

namespace mivex {

// Shortest time a trigger key is held alone before its down line.
inline constexpr double HOLD_MIN = 0.2;

// Hold to talk: a trigger key held alone for `holdMin` gives a hold line with state
// "down"; its release then gives "up" with the time it was held, and anything else
// that joins it (a key, a modifier, a button) or a source that goes away gives
// "cancel". Every down is followed by one up or one cancel. A chord spoils the hold
// until the key is released. Event-loop thread only.
class HoldDetector final : public KeyTrigger {
 public:
  using Emit = std::function<void(const EventLine&)>;

  HoldDetector(Emit emitLine, TriggerKeys keys, double holdMin = HOLD_MIN);

  void flagsChanged(int64_t keyCode, uint64_t flags, double now) override;
  void otherKeyDown(double now) override { spoil(now); }
  void buttonDown(double now) override { spoil(now); }
  void sourceLost(double now) override { spoil(now); }
  std::optional<double> deadline() const override;
  void tick(double now) override;

 private:
  enum class State { idle, pending, down, spoiled };

  void spoil(double now);
  void line(const char* state, std::optional<int64_t> heldMs = std::nullopt);

  Emit emit_;
  TriggerKeys keys_;
  double holdMin_;
  State state_ = State::idle;
  size_t key_ = 0;      // the key held, unless idle
  double pressAt_ = 0;  // its press
};

}  // namespace mivex
