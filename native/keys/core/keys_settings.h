#pragma once

#include <functional>
#include <string>
#include <variant>

#include "core/trigger_keys.h"

namespace mivex {

// The settings read from the environment at start-up.
struct KeysSettings {
  enum class Trigger { doubleTap, hold };
  Trigger trigger = Trigger::doubleTap;        // MIVEX_KEYS_TRIGGER
  TriggerKeys keys = TriggerKeys::standard();  // MIVEX_KEYS_KEYS, and the portal's shortcut
  double tapMax = 0.3;                         // MIVEX_KEYS_TAP_MAX_MS, seconds
  double gapMax = 0.4;                         // MIVEX_KEYS_GAP_MAX_MS
  double holdMin = 0.2;                        // MIVEX_KEYS_HOLD_MIN_MS
  std::string shortcut = "LOGO+space";         // MIVEX_KEYS_SHORTCUT
};

// Every setting the tool reads, in the order --help and the man page list them.
extern const char* const KEYS_SETTING_NAMES[];

// A setting with a value it cannot take: the message names both.
struct SettingError {
  std::string message;
};

// Reads the settings through `lookup` (getenv in the tool); unset or empty means
// the default.
std::variant<KeysSettings, SettingError> readKeysSettings(
    const std::function<const char*(const char*)>& lookup);

}  // namespace mivex
