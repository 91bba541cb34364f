#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mivex {

// The most of one command line that is kept; the rest of a longer line is discarded.
inline constexpr size_t kCommandLineBytes = 64 * 1024;

enum class Command { start, stop, quit, unknown };

struct ParsedCommand {
  Command command;
  std::string text;  // the trimmed, upper-cased line, UTF-8
};

// Decodes a line (each ill-formed UTF-8 sequence becomes U+FFFD), trims Unicode
// white space and line breaks at both ends, applies the full Unicode upper-case
// mapping ("straße" becomes "STRASSE") and matches the result exactly.
ParsedCommand parseCommand(std::string_view line);

}  // namespace mivex
