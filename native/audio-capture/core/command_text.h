#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mivex {

// The most of one command line that is kept; the rest of a longer line is discarded.
inline constexpr size_t kCommandLineBytes = 64 * 1024;

enum class Command { start, stop, quit, devices, unknown };

struct ParsedCommand {
  Command command;
  std::string text;  // the trimmed, upper-cased line, UTF-8
  // START's settings: the line's own bytes after the word, trimmed; empty for a plain START.
  std::string settings;
};

// Decodes a line (each ill-formed UTF-8 sequence becomes U+FFFD), trims Unicode
// white space and line breaks at both ends, applies the full Unicode upper-case
// mapping ("straße" becomes "STRASSE") and matches the result exactly. A line whose
// first word matches START and that goes on is a START with settings.
ParsedCommand parseCommand(std::string_view line);

// One key=value of a START, as written; value unset when there was no '='.
struct CommandSetting {
  std::string key;
  std::optional<std::string> value;
};

// Splits settings at white space outside double quotes. Inside quotes \" is a quote and
// \\ a backslash; every other byte, an ill-formed one included, is kept as it is. An
// unclosed quote gives the text of the setting it is in.
std::variant<std::vector<CommandSetting>, std::string> splitSettings(std::string_view settings);

}  // namespace mivex
