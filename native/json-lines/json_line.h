#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mivex {

// The longest line written: a write of at most this many bytes to a pipe is all or
// nothing, so no other writer's bytes ever land inside a line.
inline constexpr size_t kMaxLineBytes = 4096;

// Escapes text for a JSON string: backslashes, double quotes and the control
// characters U+0000 to U+001F. Well-formed UTF-8 passes through as it is; each
// ill-formed sequence becomes U+FFFD.
std::string escapeJsonText(std::string_view text);

// One compact JSON object of members in the order added, built whole.
class JsonLine {
 public:
  JsonLine& add(std::string_view key, std::string_view text);
  // A value that is already JSON (a number), written as it is.
  JsonLine& addJson(std::string_view key, std::string_view json);
  // The line with its line feed, fitted to kMaxLineBytes as fitLine does.
  std::string text() const;

 private:
  std::string body_ = "{";
};

// A compact JSON object line of at most kMaxLineBytes: while it is longer, its longest
// string value is cut at a character (never inside an escape) and ends with "…", so
// the line stays valid JSON. Keys are never cut.
std::string fitLine(std::string line);

}  // namespace mivex
