/*
 * Pins the translation from evdev codes to the program's own key codes and modifier flags, and the
 * line between keyboard keys and buttons. One test checks a table of expected translations,
 * another feeds the translated codes into MOD_KEYS, and the last two cover codes that must be
 * turned away.
 */
#include "backends/shared/modifier_keys.h"

#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include "core/mod.h"
#include "core/modifier_flags.h"

namespace mivex {
namespace {

TEST(ModifierKeys, TranslatesEveryModifierIncludingCollidingCodes) {
  struct Row {
    uint16_t evdev;
    int64_t keyCode;
    // 0 for Caps Lock, which is found as a modifier key but carries no flag.
    uint64_t flag;
  };
  // evdev 56 (left Alt) and 54 (right Shift) collide with key codes 56 (left
  // Shift) and 54 (right Command); each must come out in the other numbering.
  const Row rows[] = {
      {42, 56, FLAG_SHIFT},    {54, 60, FLAG_SHIFT},    {56, 58, FLAG_OPTION},
      {100, 61, FLAG_OPTION},  {29, 59, FLAG_CONTROL},  {97, 62, FLAG_CONTROL},
      {125, 55, FLAG_COMMAND}, {126, 54, FLAG_COMMAND}, {58, 57, 0},
      {464, 63, FLAG_FN},
  };
  for (const Row& row : rows) {
    auto key = findModifierKey(row.evdev);
    // The result is dereferenced below, so a missing entry has to end the test here.
    ASSERT_TRUE(key) << row.evdev;
    EXPECT_EQ(key->keyCode, row.keyCode) << row.evdev;
    EXPECT_EQ(key->flag, row.flag) << row.evdev;
  }
}

TEST(ModifierKeys, OnlyAltAndShiftLandInModKeys) {
  EXPECT_EQ(MOD_KEYS.at(findModifierKey(KEY_LEFTALT)->keyCode), Mod::option);
  EXPECT_EQ(MOD_KEYS.at(findModifierKey(KEY_RIGHTALT)->keyCode), Mod::option);
  EXPECT_EQ(MOD_KEYS.at(findModifierKey(KEY_LEFTSHIFT)->keyCode), Mod::shift);
  EXPECT_EQ(MOD_KEYS.at(findModifierKey(KEY_RIGHTSHIFT)->keyCode), Mod::shift);
  // These keys are translated as well, but MOD_KEYS must not hold the result: KEY_LEFTCTRL (29)
  // becomes 59, and count(59) has to be 0.
  for (uint16_t other :
       {KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_LEFTMETA, KEY_RIGHTMETA, KEY_CAPSLOCK, KEY_FN}) {
    EXPECT_EQ(MOD_KEYS.count(findModifierKey(other)->keyCode), 0u) << other;
  }
}

TEST(ModifierKeys, OrdinaryKeysAreNoModifiers) {
  for (uint16_t code : {KEY_A, KEY_ESC, KEY_SPACE, KEY_COMPOSE, KEY_102ND}) {
    EXPECT_FALSE(findModifierKey(code)) << code;
  }
}

TEST(ModifierKeys, ButtonsAreNoKeyboardKeys) {
  // KEY_OK (0x160) and KEY_MACRO1 (0x290) lie above BTN_LEFT (0x110), so a single upper bound
  // could not tell keys from buttons.
  for (uint16_t code : {KEY_A, KEY_ENTER, KEY_F1, KEY_VOLUMEUP, KEY_OK, KEY_MACRO1}) {
    EXPECT_TRUE(isKeyboardKey(code)) << code;
  }
  for (uint16_t code :
       {KEY_RESERVED, BTN_LEFT, BTN_RIGHT, BTN_TOUCH, BTN_SOUTH, BTN_DPAD_UP, BTN_TRIGGER_HAPPY1}) {
    EXPECT_FALSE(isKeyboardKey(code)) << code;
  }
}

}  // namespace
}  // namespace mivex
