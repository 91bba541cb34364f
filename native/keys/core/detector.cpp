/*
 * Recognises a double tap of one trigger key from presses and releases. A press is remembered with
 * its time, anything else happening meanwhile marks it dirty, and the release decides whether it
 * was a tap.
 */
#include "core/detector.h"

#include <utility>

namespace mivex {

Detector::Detector(Emit emitLine, TriggerKeys keys, double tapMax, double doubleMax)
    : emit_(std::move(emitLine)), keys_(std::move(keys)), tapMax_(tapMax), doubleMax_(doubleMax) {}

void Detector::flagsChanged(int64_t keyCode, uint64_t flags, double now) {
  std::optional<size_t> found = keys_.find(keyCode);
  if (!found) {
    // Command, Control, fn, Caps Lock: a chord, never part of a tap.
    dirty_ = true;
    lastTap_.reset();
    return;
  }
  size_t key = *found;
  if ((flags & keys_[key].flag) == 0) {
    release(key, now);
    return;
  }
  // A second trigger key pressed while one is down takes over as downKey_, but starts dirty.
  dirty_ = (flags & keys_.otherModifierMask(key)) != 0 || downKey_.has_value();
  downKey_ = key;
  downAt_ = now;
}

void Detector::release(size_t key, double now) {
  if (downKey_ != key) return;
  bool wasDirty = dirty_;
  downKey_.reset();
  dirty_ = false;
  if (wasDirty || now - downAt_ > tapMax_) {
    lastTap_.reset();
    return;
  }
  // Releases at 10.0 and 10.35 make a double by default; clearing lastTap_ keeps a third tap from
  // making another.
  if (lastTap_ && lastTap_->key == key && now - lastTap_->at <= doubleMax_) {
    lastTap_.reset();
    emit_({{"type", "double"}, {"key", keys_[key].name}});
    return;
  }
  lastTap_ = Tap{key, now};
}

void Detector::keyDown() {
  if (downKey_) dirty_ = true;
  lastTap_.reset();
}

}  // namespace mivex
