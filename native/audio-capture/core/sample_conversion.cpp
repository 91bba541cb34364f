#include "core/sample_conversion.h"

namespace mivex {

void appendInt16LittleEndian(const float* samples, size_t count, std::vector<uint8_t>& out) {
  size_t base = out.size();
  out.resize(base + 2 * count);
  uint8_t* dst = out.data() + base;
  for (size_t i = 0; i < count; ++i) {
    auto v = static_cast<uint16_t>(toInt16Sample(samples[i]));
    dst[2 * i] = static_cast<uint8_t>(v & 0xFF);
    dst[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
}

}  // namespace mivex
