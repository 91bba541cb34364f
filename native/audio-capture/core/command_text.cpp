#include "core/command_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace mivex {
namespace {

icu::UnicodeString trimWhiteSpace(const icu::UnicodeString& text) {
  int32_t begin = 0;
  int32_t end = text.length();
  while (begin < end && u_isUWhiteSpace(text.char32At(begin))) begin = text.moveIndex32(begin, 1);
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

}  // namespace

ParsedCommand parseCommand(std::string_view line) {
  auto decoded = icu::UnicodeString::fromUTF8(
      icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
  auto upper = trimWhiteSpace(decoded).toUpper(icu::Locale::getRoot());
  std::string text;
  upper.toUTF8String(text);
  return {match(text), text};
}

}  // namespace mivex
