/*
 * Ties key codes, names and flag bits to the two modifiers; left and right keys lead to the same
 * one, so their taps can pair.
 */
#include "core/mod.h"

#include "core/modifier_flags.h"

namespace mivex {

const std::unordered_map<int64_t, Mod> MOD_KEYS = {
    {58, Mod::option},
    {61, Mod::option},
    {56, Mod::shift},
    {60, Mod::shift},
};

std::string_view modName(Mod mod) {
  return mod == Mod::option ? "option" : "shift";
}

std::optional<Mod> modFromString(std::string_view text) {
  if (text == "option") return Mod::option;
  if (text == "shift") return Mod::shift;
  return std::nullopt;
}

uint64_t downBit(Mod mod) {
  return mod == Mod::option ? FLAG_OPTION : FLAG_SHIFT;
}

// Caps Lock is left out, so taps still count while it is on.
uint64_t otherModifierMask(Mod mod) {
  uint64_t other = mod == Mod::option ? FLAG_SHIFT : FLAG_OPTION;
  return FLAG_CONTROL | FLAG_COMMAND | FLAG_FN | other;
}

}  // namespace mivex
