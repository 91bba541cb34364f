#pragma once

#include <string_view>

#include "json_line.h"

namespace mivex {

// Writes one status line {"type":…,"msg":…} on standard error (writeStderr), built
// whole and fitted to one atomic write. Safe from any thread.
void log(std::string_view type, std::string_view msg);

}  // namespace mivex
