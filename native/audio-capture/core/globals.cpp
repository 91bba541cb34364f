#include "core/globals.h"

namespace mivex {

double TARGET_SAMPLE_RATE = 16000.0;
bool VERBOSE_AUDIO = false;
std::mutex writeLock;

}  // namespace mivex
