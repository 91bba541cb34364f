/*
 * Appends samples as 16-bit little-endian bytes after what out already holds, resizing it once
 * before the loop.
 */
#include "core/sample_conversion.h"

namespace mivex {

void appendInt16LittleEndian(const float* samples, size_t count, std::vector<uint8_t>& out) {
  size_t base = out.size();
  out.resize(base + 2 * count);
  uint8_t* dst = out.data() + base;
  for (size_t i = 0; i < count; ++i) {
    storeLittleEndian(dst + 2 * i, static_cast<uint16_t>(toInt16Sample(samples[i])));
  }
}

}  // namespace mivex
