/*
 * Strict decoding of a status line, used to compare what was logged with what was meant. The
 * helpers take what they recognise off the front of a shared string_view, so the order of calls
 * follows the order of the text. Malformed input gives nullopt, possibly with part of the view
 * already consumed.
 */
#include "json_text.h"

#include <unicode/utf8.h>

#include <cstdint>

namespace mivex::fuzz {
namespace {

// Reads exactly four hex digits of either case, so "00e9" gives 233. The view moves only on
// success.
std::optional<uint32_t> hex4(std::string_view& text) {
  if (text.size() < 4) return std::nullopt;
  uint32_t value = 0;
  for (char c : text.substr(0, 4)) {
    int digit = c >= '0' && c <= '9'   ? c - '0'
                : c >= 'a' && c <= 'f' ? c - 'a' + 10
                : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                       : -1;
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(digit);
  }
  text.remove_prefix(4);
  return value;
}

// The macro does not check c. unicodeEscape passes only non-surrogate values up to 0x10FFFF, which
// fit the four bytes.
void appendUtf8(std::string& out, uint32_t c) {
  uint8_t bytes[4];
  size_t length = 0;
  U8_APPEND_UNSAFE(bytes, length, c);
  out.append(reinterpret_cast<const char*>(bytes), length);
}

// After "\u": one code point, a surrogate pair taken together.
std::optional<uint32_t> unicodeEscape(std::string_view& text) {
  auto first = hex4(text);
  if (!first || (*first >= 0xDC00 && *first <= 0xDFFF)) return std::nullopt;
  if (*first < 0xD800 || *first > 0xDBFF) return first;
  if (text.substr(0, 2) != "\\u") return std::nullopt;
  text.remove_prefix(2);
  auto second = hex4(text);
  if (!second || *second < 0xDC00 || *second > 0xDFFF) return std::nullopt;
  // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
  return 0x10000 + ((*first - 0xD800) << 10) + (*second - 0xDC00);
}

bool consume(std::string_view& text, std::string_view literal) {
  if (text.substr(0, literal.size()) != literal) return false;
  text.remove_prefix(literal.size());
  return true;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  for (size_t i = 0, length = text.size(); i < length;) {
    UChar32 c;
    // U8_NEXT advances i itself and sets c negative for an ill-formed sequence.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

std::optional<std::string> decodeJsonString(std::string_view& text) {
  if (!consume(text, "\"")) return std::nullopt;
  std::string out;
  while (!text.empty()) {
    const char c = text.front();
    text.remove_prefix(1);
    if (c == '"') return out;
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and be
    // refused as control characters.
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c != '\\') {
      out += c;
      continue;
    }
    if (text.empty()) return std::nullopt;
    const char e = text.front();
    text.remove_prefix(1);
    switch (e) {
      case '"':
      case '\\':
      case '/':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        auto code = unicodeEscape(text);
        if (!code) return std::nullopt;
        appendUtf8(out, *code);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  // The text ran out before a closing quote.
  return std::nullopt;
}

std::optional<StatusLine> parseStatusLine(std::string_view text) {
  // Validated first because decodeJsonString copies unescaped bytes through unchecked.
  if (!isValidUtf8(text) || !consume(text, "{\"type\":")) return std::nullopt;
  auto type = decodeJsonString(text);
  if (!type || !consume(text, ",\"msg\":")) return std::nullopt;
  auto msg = decodeJsonString(text);
  // Comparing the whole remainder refuses a missing line feed, extra fields and a second line.
  if (!msg || text != "}\n") return std::nullopt;
  return StatusLine{*type, *msg};
}

}  // namespace mivex::fuzz
