#pragma once

#include <cstdint>
#include <optional>

namespace mivex {

// A modifier key in evdev numbering and in the numbering of MOD_KEYS.
struct ModifierKey {
  uint16_t evdevCode;
  int64_t keyCode;
  // Its bit in the flags word while held; 0 for Caps Lock, whose bit is the lock state.
  uint64_t flag;
};

// The modifier key with this evdev code, if it is one.
std::optional<ModifierKey> findModifierKey(uint16_t evdevCode);

// False for mouse, joystick and other buttons, which share the key event type.
bool isKeyboardKey(uint16_t evdevCode);

}  // namespace mivex
