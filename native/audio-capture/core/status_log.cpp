#include "core/status_log.h"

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

}  // namespace

// One pass gives the same result as doubling backslashes before escaping quotes:
// no escape that this adds is ever escaped again.
std::string escapeJsonText(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c < 0x20) {
      appendControlEscape(out, c);
    } else {
      out += ch;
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
