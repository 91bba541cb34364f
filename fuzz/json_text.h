#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace mivex::fuzz {

// True when text is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// Decodes the JSON string literal at the start of text (from its opening quote)
// to bytes, strictly: no raw control characters, only the escapes JSON defines,
// surrogate escapes only in pairs. Advances text past the closing quote.
std::optional<std::string> decodeJsonString(std::string_view& text);

// The members of a status line {"type":…,"msg":…} followed by one line feed, or
// none when the text is anything else.
struct StatusLine {
  std::string type;
  std::string msg;
};
std::optional<StatusLine> parseStatusLine(std::string_view text);

}  // namespace mivex::fuzz
