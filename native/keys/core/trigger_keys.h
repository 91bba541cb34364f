#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mivex {

// One key (or pair of keys) that can trigger: its name in the lines, the key codes
// in the numbering of MOD_KEYS, and its bit in the flags word while held.
struct TriggerKey {
  std::string name;
  std::vector<int64_t> keyCodes;
  uint64_t flag;
};

// The keys that trigger, each key code in at most one of them.
class TriggerKeys {
 public:
  explicit TriggerKeys(std::vector<TriggerKey> keys);

  // Option and Shift, each by either key, and the shortcut.
  static TriggerKeys standard();
  // "option", "shift", "control", "super", each also "left_…" or "right_…".
  static std::optional<TriggerKey> named(std::string_view name);
  // The shortcut bound through the desktop portal, fed as a modifier of its own;
  // every set of keys has it, and only the portal source reports it.
  static TriggerKey shortcutKey();

  // Index of the key with this key code.
  std::optional<size_t> find(int64_t keyCode) const;
  const TriggerKey& operator[](size_t index) const { return keys_[index]; }
  // Bits of modifiers that make a press of keys_[index] part of a chord.
  uint64_t otherModifierMask(size_t index) const;

 private:
  std::vector<TriggerKey> keys_;
};

// Key code and flag under which a portal source reports its shortcut.
inline constexpr int64_t SHORTCUT_KEY_CODE = 1000;
inline constexpr uint64_t FLAG_SHORTCUT = 0x1000000;

}  // namespace mivex
