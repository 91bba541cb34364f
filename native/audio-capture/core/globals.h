#pragma once

#include <mutex>

namespace mivex {

// Process-wide settings, set once at start-up before any capture runs.
extern double TARGET_SAMPLE_RATE;
extern bool VERBOSE_AUDIO;
// Held around every write to standard output.
extern std::mutex writeLock;

}  // namespace mivex
