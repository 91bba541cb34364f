/*
 * Recognises two short, clean taps of one modifier in quick succession. A press stores its start,
 * the matching release judges it, and other keys spoil both the press in progress and the
 * remembered tap.
 */
#include "core/detector.h"

#include <string>
#include <utility>

namespace mivex {

Detector::Detector(Emit emitLine) : emit_(std::move(emitLine)) {}

void Detector::flagsChanged(int64_t keyCode, uint64_t flags, double now) {
  auto found = MOD_KEYS.find(keyCode);
  if (found == MOD_KEYS.end()) {
    // Command, Control, fn, Caps Lock: a chord, never part of a tap.
    dirty_ = true;
    lastTap_.reset();
    return;
  }
  Mod mod = found->second;
  if ((flags & downBit(mod)) == 0) {
    release(mod, now);
    return;
  }
  // With both Option keys held, letting one go leaves the bit set and lands here as a second
  // press, so the chord turns dirty.
  dirty_ = (flags & otherModifierMask(mod)) != 0 || downMod_.has_value();
  downMod_ = mod;
  downAt_ = now;
}

void Detector::release(Mod mod, double now) {
  if (downMod_ != mod) return;
  bool wasDirty = dirty_;
  downMod_.reset();
  dirty_ = false;
  if (wasDirty || now - downAt_ > TAP_MAX) {
    lastTap_.reset();
    return;
  }
  if (lastTap_ && lastTap_->mod == mod && now - lastTap_->at <= DOUBLE_MAX) {
    lastTap_.reset();
    emit_({{"type", "double"}, {"key", std::string(modName(mod))}});
    return;
  }
  lastTap_ = Tap{mod, now};
}

void Detector::keyDown() {
  if (downMod_) dirty_ = true;
  lastTap_.reset();
}

}  // namespace mivex
