#pragma once

#include <memory>

#include "platform/platform.h"

namespace mivex {

// Microphone and system audio from the user's audio server through libpulse, which
// finds the server by its usual rules and is never allowed to spawn one.
std::unique_ptr<Platform> makePulsePlatform();

}  // namespace mivex
