#pragma once

#include <string>
#include <string_view>

namespace mivex {

// Writes one status line {"type":…,"msg":…} on standard error in one write.
// type is one of "status", "warn", "error", "debug" and is written unescaped.
// Safe from any thread; takes no lock.
void log(std::string_view type, std::string_view msg);

// Escapes text for a JSON string: backslashes first, then double quotes, then the
// control characters U+0000 to U+001F. Well-formed UTF-8 passes through as it is;
// each ill-formed sequence becomes U+FFFD.
std::string escapeJsonText(std::string_view text);

}  // namespace mivex
