#pragma once

#include <memory>

#include "platform/platform.h"

namespace mivex {

// A system without audio devices: every source fails to start with a
// plain description. Lets the tool run anywhere.
std::unique_ptr<Platform> makeNoDevicePlatform();

}  // namespace mivex
