#pragma once

#include <map>
#include <optional>
#include <string>

namespace mivex {

// One event line: a JSON object of string members.
using EventLine = std::map<std::string, std::string>;

// Compact JSON text of the line with its line feed; nothing when a key or value is
// not valid UTF-8. Non-ASCII characters stay as UTF-8, not escapes.
std::optional<std::string> formatEventLine(const EventLine& line);

// Writes the line to fd whole; failures are dropped silently.
void emitTo(int fd, const EventLine& line);
// Writes the line on standard output.
void emit(const EventLine& line);

}  // namespace mivex
