#include "json_line.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>
#include <vector>

namespace mivex {
namespace {

constexpr std::string_view kEllipsis = "\u2026";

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

// The bytes of the unit of a JSON string's text that starts at line[i]: an escape,
// or one UTF-8 character.
size_t unitLength(std::string_view line, size_t i) {
  if (line[i] == '\\') return i + 1 < line.size() && line[i + 1] == 'u' ? 6 : 2;
  const auto lead = static_cast<unsigned char>(line[i]);
  return lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
}

struct Span {
  size_t begin;  // the first byte after the opening quote
  size_t end;    // the closing quote
};

// The text of every string value (not key) of the line.
std::vector<Span> valueSpans(std::string_view line) {
  std::vector<Span> spans;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '"') continue;
    const size_t begin = i + 1;
    for (i = begin; i < line.size() && line[i] != '"';) i += unitLength(line, i);
    if (i >= line.size()) break;
    if (i + 1 < line.size() && line[i + 1] != ':') spans.push_back({begin, i});
  }
  return spans;
}

// Cuts the span's text back to the last whole unit within keep bytes, then the ellipsis.
void cutSpan(std::string& line, Span span, size_t keep) {
  size_t cut = span.begin;
  for (size_t next; cut < span.end; cut = next) {
    next = cut + unitLength(line, cut);
    if (next - span.begin > keep) break;
  }
  line.replace(cut, span.end - cut, kEllipsis);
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

JsonLine& JsonLine::add(std::string_view key, std::string_view text) {
  return addJson(key, "\"" + escapeJsonText(text) + "\"");
}

JsonLine& JsonLine::addJson(std::string_view key, std::string_view json) {
  if (body_.size() > 1) body_ += ',';
  body_ += '"';
  body_ += escapeJsonText(key);
  body_ += "\":";
  body_ += json;
  return *this;
}

std::string JsonLine::text() const {
  return fitLine(body_ + "}\n");
}

std::string fitLine(std::string line) {
  while (line.size() > kMaxLineBytes) {
    const std::vector<Span> spans = valueSpans(line);
    const Span* longest = nullptr;
    for (const Span& span : spans) {
      if (!longest || span.end - span.begin > longest->end - longest->begin) longest = &span;
    }
    const size_t length = longest ? longest->end - longest->begin : 0;
    // Nothing left to cut: a line of keys alone cannot be fitted.
    if (length <= kEllipsis.size()) break;
    const size_t over = line.size() - kMaxLineBytes + kEllipsis.size();
    cutSpan(line, *longest, over < length ? length - over : 0);
  }
  return line;
}

}  // namespace mivex
