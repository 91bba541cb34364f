#pragma once

#include <cstdint>
#include <optional>

namespace mivex {

// What turns a source's events into trigger lines: the double-tap detector or the
// hold detector. Times are seconds on a monotonic clock. Event-loop thread only.
class KeyTrigger {
 public:
  virtual ~KeyTrigger() = default;
  // A modifier change: the key code that changed and the flags word after it.
  virtual void flagsChanged(int64_t keyCode, uint64_t flags, double now) = 0;
  // Any other key pressed or auto-repeated.
  virtual void otherKeyDown(double now) = 0;
  // A mouse or other button pressed.
  virtual void buttonDown(double) {}
  // Keys held on a source that went away: their releases, if any, follow.
  virtual void sourceLost(double) {}
  // When tick() next has something to do.
  virtual std::optional<double> deadline() const { return std::nullopt; }
  virtual void tick(double) {}
};

}  // namespace mivex
