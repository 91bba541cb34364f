#pragma once

#include <memory>

#include "platform/platform.h"

namespace mivex {

// A system without audio devices: the engine and the content request fail with a
// plain description. Lets the tool run anywhere.
std::unique_ptr<Platform> makeNoDevicePlatform();

}  // namespace mivex
