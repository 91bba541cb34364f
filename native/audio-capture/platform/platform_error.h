#pragma once

#include <string>

namespace mivex {

// A failure reported by the platform, carrying its human-readable description.
struct PlatformError {
  std::string description;
};

}  // namespace mivex
