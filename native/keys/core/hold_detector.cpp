/*
 * Follows one trigger key at a time from press to release and emits hold lines. Key events, and
 * the event loop at deadline(), drive it; each event first runs tick(), so a hold that is already
 * long enough gets its down line before the event is judged.
 */
#include "core/hold_detector.h"

#include <cmath>
#include <utility>

namespace mivex {

HoldDetector::HoldDetector(Emit emitLine, TriggerKeys keys, double holdMin)
    : emit_(std::move(emitLine)), keys_(std::move(keys)), holdMin_(holdMin) {}

void HoldDetector::flagsChanged(int64_t keyCode, uint64_t flags, double now) {
  // With holdMin 0.2, a press at 10.0 and a release first seen at 10.25 give down and then up with
  // held_ms 250; a release at 10.1 gives no line.
  tick(now);
  std::optional<size_t> found = keys_.find(keyCode);
  bool pressed = found && (flags & keys_[*found].flag) != 0;
  if (state_ != State::idle && found == key_ && !pressed) {
    if (state_ == State::down) {
      line("up", std::llround((now - pressAt_) * 1000));
    }
    state_ = State::idle;
    return;
  }
  if (state_ == State::idle && pressed) {
    bool alone = (flags & keys_.otherModifierMask(*found)) == 0;
    state_ = alone ? State::pending : State::spoiled;
    key_ = *found;
    pressAt_ = now;
    return;
  }
  // Any other modifier going down or up while the key is held is a chord.
  spoil(now);
}

std::optional<double> HoldDetector::deadline() const {
  // Only a pending press has a deadline; a past one kept after down would wake the loop without
  // pause.
  if (state_ != State::pending) return std::nullopt;
  return pressAt_ + holdMin_;
}

void HoldDetector::tick(double now) {
  if (state_ != State::pending || now < pressAt_ + holdMin_) return;
  state_ = State::down;
  line("down");
}

void HoldDetector::spoil(double now) {
  tick(now);
  if (state_ == State::idle) return;
  if (state_ == State::down) line("cancel");
  state_ = State::spoiled;
}

void HoldDetector::line(const char* state, std::optional<int64_t> heldMs) {
  EventLine out{{"type", "hold"}, {"key", keys_[key_].name}, {"state", state}};
  if (heldMs) out.emplace("held_ms", *heldMs);
  emit_(out);
}

}  // namespace mivex
