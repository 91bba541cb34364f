#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace mivex {

// The two modifiers whose double tap the tool reports.
enum class Mod { option, shift };

// The raw value: "option" or "shift".
std::string_view modName(Mod mod);
// Accepts exactly the raw values.
std::optional<Mod> modFromString(std::string_view text);

// The flags bit that is set while the modifier is down.
uint64_t downBit(Mod mod);
// Bits that make a press of the modifier dirty: Control, Command, fn and the other Mod.
uint64_t otherModifierMask(Mod mod);

// Key codes of the left and right Option and Shift keys.
extern const std::unordered_map<int64_t, Mod> MOD_KEYS;

}  // namespace mivex
