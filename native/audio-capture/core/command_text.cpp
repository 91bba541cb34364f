/*
 * Takes a UTF-8 line through ICU's UTF-16 strings and back, so that trimming and case mapping see
 * whole code points; " start" ends up as "START". The text is returned for unknown commands too,
 * which lets the caller log it.
 */
#include "core/command_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace mivex {
namespace {

icu::UnicodeString trimWhiteSpace(const icu::UnicodeString& text) {
  int32_t begin = 0;
  int32_t end = text.length();
  while (begin < end && u_isUWhiteSpace(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
  // Steps back by whole code points, so a surrogate pair is not split. For a line of white space
  // alone, begin has already reached end and the result is empty.
  while (end > begin) {
    int32_t last = text.moveIndex32(end, -1);
    if (!u_isUWhiteSpace(text.char32At(last))) break;
    end = last;
  }
  return icu::UnicodeString(text, begin, end - begin);
}

Command match(const std::string& text) {
  if (text == "START") return Command::start;
  if (text == "STOP") return Command::stop;
  if (text == "QUIT") return Command::quit;
  return Command::unknown;
}

// Decodes with indices of the line's own width; a line the reader keeps fits ICU's
// 32-bit string length many times over.
icu::UnicodeString decodeUtf8(std::string_view line) {
  icu::UnicodeString decoded;
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  for (size_t i = 0, length = line.size(); i < length;) {
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    decoded.append(c);
  }
  return decoded;
}

}  // namespace

ParsedCommand parseCommand(std::string_view line) {
  auto decoded = decodeUtf8(line);
  // The root locale keeps matching independent of the user's language: Turkish rules would give
  // "quit" a dotted capital I, which is not "QUIT".
  auto upper = trimWhiteSpace(decoded).toUpper(icu::Locale::getRoot());
  std::string text;
  upper.toUTF8String(text);
  return {match(text), text};
}

}  // namespace mivex
