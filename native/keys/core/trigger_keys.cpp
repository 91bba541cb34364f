/*
 * Maps key names to key codes and flag bits from one table, and looks up which chosen key a code
 * belongs to. The index find() returns is what operator[] and otherModifierMask() take; neither
 * checks its range.
 */
#include "core/trigger_keys.h"

#include <algorithm>
#include <utility>

#include "core/modifier_flags.h"

namespace mivex {
namespace {

struct Pair {
  std::string_view name;
  int64_t left, right;
  uint64_t flag;
};

// Both sides of a pair share one flag bit; only the key code tells left from right.
constexpr Pair kPairs[] = {
    {"option", 58, 61, FLAG_OPTION},
    {"shift", 56, 60, FLAG_SHIFT},
    {"control", 59, 62, FLAG_CONTROL},
    {"super", 55, 54, FLAG_COMMAND},
};

// Caps Lock is left out, so having it on does not turn a press into a chord.
constexpr uint64_t kChordModifiers =
    FLAG_SHIFT | FLAG_CONTROL | FLAG_OPTION | FLAG_COMMAND | FLAG_FN | FLAG_SHORTCUT;

}  // namespace

TriggerKeys::TriggerKeys(std::vector<TriggerKey> keys) : keys_(std::move(keys)) {}

TriggerKeys TriggerKeys::standard() {
  // The results are dereferenced unchecked, which relies on both names being in kPairs.
  return TriggerKeys({*named("option"), *named("shift"), shortcutKey()});
}

TriggerKey TriggerKeys::shortcutKey() {
  return {"shortcut", {SHORTCUT_KEY_CODE}, FLAG_SHORTCUT};
}

std::optional<TriggerKey> TriggerKeys::named(std::string_view name) {
  for (const Pair& pair : kPairs) {
    std::string base(pair.name);
    if (name == base) return TriggerKey{base, {pair.left, pair.right}, pair.flag};
    // "left_shift" gives the single code 56 but the flag of both Shift keys.
    if (name == "left_" + base) return TriggerKey{std::string(name), {pair.left}, pair.flag};
    if (name == "right_" + base) return TriggerKey{std::string(name), {pair.right}, pair.flag};
  }
  return std::nullopt;
}

std::optional<size_t> TriggerKeys::find(int64_t keyCode) const {
  for (size_t i = 0; i < keys_.size(); ++i) {
    const auto& codes = keys_[i].keyCodes;
    if (std::find(codes.begin(), codes.end(), keyCode) != codes.end()) return i;
  }
  return std::nullopt;
}

uint64_t TriggerKeys::otherModifierMask(size_t index) const {
  return kChordModifiers & ~keys_[index].flag;
}

}  // namespace mivex
