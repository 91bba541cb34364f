#include "core/event_line.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>

namespace mivex {
namespace {

// Length of the UTF-8 sequence starting at text[i], or 0 when it is malformed
// (overlong, surrogate, beyond U+10FFFF, truncated).
size_t utf8SequenceLength(std::string_view text, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length;
  uint32_t min, code;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, min = 0x80, code = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, min = 0x800, code = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i + k) & 0x3F);
  }
  if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

bool appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8SequenceLength(text, i);
    if (length == 0) return false;
    char c = text[i];
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
  return true;
}

}  // namespace

std::optional<std::string> formatEventLine(const EventLine& line) {
  std::string out = "{";
  for (const auto& [key, value] : line) {
    if (out.size() > 1) out += ',';
    if (!appendJsonString(out, key)) return std::nullopt;
    out += ':';
    if (value.isNumber()) {
      out += value.text();
    } else if (!appendJsonString(out, value.text())) {
      return std::nullopt;
    }
  }
  out += "}\n";
  return out;
}

void emitTo(int fd, const EventLine& line) {
  std::optional<std::string> text = formatEventLine(line);
  if (!text) return;
  std::string_view rest = *text;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

void emit(const EventLine& line) {
  emitTo(STDOUT_FILENO, line);
}

}  // namespace mivex
