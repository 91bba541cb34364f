#include "core/status_log.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

#include "core/std_streams.h"

namespace mivex {
namespace {

void appendControlEscape(std::string& out, unsigned char c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    default: {
      char buf[7];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
}

void appendUtf8(std::string& out, UChar32 c) {
  uint8_t encoded[U8_MAX_LENGTH];
  size_t length = 0;
  U8_APPEND_UNSAFE(encoded, length, c);
  out.append(reinterpret_cast<const char*>(encoded), length);
}

}  // namespace

// One pass gives the same result as doubling backslashes before escaping quotes:
// no escape that this adds is ever escaped again. Each ill-formed UTF-8 sequence
// becomes U+FFFD, as the command decoder reads it, so every line is valid JSON.
std::string escapeJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0, length = text.size(); i < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20) {
      appendControlEscape(out, static_cast<unsigned char>(c));
    } else {
      appendUtf8(out, c);
    }
  }
  return out;
}

void log(std::string_view type, std::string_view msg) {
  std::string line;
  line.reserve(24 + type.size() + msg.size());
  line += "{\"type\":\"";
  line += type;
  line += "\",\"msg\":\"";
  line += escapeJsonText(msg);
  line += "\"}\n";
  writeStderr(line);
}

}  // namespace mivex
