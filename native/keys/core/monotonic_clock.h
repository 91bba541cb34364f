#pragma once

#include <chrono>

namespace mivex {

// Seconds on the monotonic clock, the one clock of every time the detector sees.
inline double monotonicSeconds() {
  auto since = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double>(since).count();
}

}  // namespace mivex
