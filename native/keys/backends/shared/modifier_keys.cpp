#include "backends/shared/modifier_keys.h"

#include <linux/input-event-codes.h>

#include <array>

#include "core/modifier_flags.h"

namespace mivex {
namespace {

// The two numberings collide (evdev 56 is left Alt, key code 56 left Shift), so
// every translation goes through this one table.
constexpr std::array<ModifierKey, 10> MODIFIER_KEYS = {{
    {KEY_LEFTSHIFT, 56, FLAG_SHIFT},
    {KEY_RIGHTSHIFT, 60, FLAG_SHIFT},
    {KEY_LEFTALT, 58, FLAG_OPTION},
    {KEY_RIGHTALT, 61, FLAG_OPTION},
    {KEY_LEFTCTRL, 59, FLAG_CONTROL},
    {KEY_RIGHTCTRL, 62, FLAG_CONTROL},
    {KEY_LEFTMETA, 55, FLAG_COMMAND},
    {KEY_RIGHTMETA, 54, FLAG_COMMAND},
    {KEY_CAPSLOCK, 57, 0},
    {KEY_FN, 63, FLAG_FN},
}};

}  // namespace

std::optional<ModifierKey> findModifierKey(uint16_t evdevCode) {
  for (const ModifierKey& key : MODIFIER_KEYS) {
    if (key.evdevCode == evdevCode) return key;
  }
  return std::nullopt;
}

bool isKeyboardKey(uint16_t evdevCode) {
  bool button = (evdevCode >= BTN_MISC && evdevCode < KEY_OK) ||
                (evdevCode >= BTN_DPAD_UP && evdevCode <= BTN_DPAD_RIGHT) ||
                (evdevCode >= BTN_TRIGGER_HAPPY && evdevCode <= BTN_TRIGGER_HAPPY40);
  return evdevCode != KEY_RESERVED && evdevCode <= KEY_MAX && !button;
}

}  // namespace mivex
