#pragma once

#include <cstdint>

namespace mivex {

// Bits of the flags word that every key event source reports with a modifier change.
inline constexpr uint64_t FLAG_CAPS_LOCK = 0x10000;
inline constexpr uint64_t FLAG_SHIFT = 0x20000;
inline constexpr uint64_t FLAG_CONTROL = 0x40000;
inline constexpr uint64_t FLAG_OPTION = 0x80000;
inline constexpr uint64_t FLAG_COMMAND = 0x100000;
inline constexpr uint64_t FLAG_FN = 0x800000;

}  // namespace mivex
