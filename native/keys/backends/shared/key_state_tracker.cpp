/*
 * Merges several keyboards into one by remembering which devices hold each modifier and reporting
 * only when the first presses or the last lets go. Other keys and buttons keep no state and go
 * straight to the sink.
 */
#include "backends/shared/key_state_tracker.h"

#include <linux/input-event-codes.h>

#include <vector>

#include "backends/shared/modifier_keys.h"
#include "core/modifier_flags.h"

namespace mivex {

KeyStateTracker::KeyStateTracker(KeyEventSink& sink) : sink_(sink) {}

void KeyStateTracker::key(int device, uint16_t evdevCode, int32_t value) {
  if (findModifierKey(evdevCode)) {
    // An auto-repeated modifier is no change.
    if (value == 0 || value == 1) modifierKey(device, evdevCode, value == 1);
    return;
  }
  if (value == 1 || value == 2) {
    if (isKeyboardKey(evdevCode)) {
      sink_.keyDown();
    } else if (value == 1) {
      sink_.buttonDown();
    }
  }
}

void KeyStateTracker::capsLockLight(bool on) {
  capsLock_ = on;
}

// A modifier that another device still holds stays down, and no change is reported for it.
void KeyStateTracker::dropDevice(int device) {
  std::vector<uint16_t> held;
  for (const auto& [code, devices] : holders_) {
    if (devices.count(device)) held.push_back(code);
  }
  if (!held.empty()) sink_.sourceLost();
  for (uint16_t code : held) modifierKey(device, code, false);
}

void KeyStateTracker::modifierKey(int device, uint16_t evdevCode, bool down) {
  std::set<int>& devices = holders_[evdevCode];
  bool wasHeld = !devices.empty();
  if (down) {
    devices.insert(device);
  } else {
    devices.erase(device);
  }
  bool held = !devices.empty();
  // With Shift down on devices 1 and 2, releasing it on 1 changes nothing; releasing it on 2 does.
  if (held == wasHeld) return;
  // The light follows a moment later, if the system drives it at all.
  if (held && evdevCode == KEY_CAPSLOCK) capsLock_ = !capsLock_;
  sink_.modifierChanged(findModifierKey(evdevCode)->keyCode, flags());
}

uint64_t KeyStateTracker::flags() const {
  uint64_t flags = capsLock_ ? FLAG_CAPS_LOCK : 0;
  for (const auto& [code, devices] : holders_) {
    // Left and right share a bit, so it stays set while either is held. Only codes found in the
    // table enter holders_, so the lookup succeeds.
    if (!devices.empty()) flags |= findModifierKey(code)->flag;
  }
  return flags;
}

}  // namespace mivex
