/*
 * Turns a command line into a command and, for START, splits its settings into keys and values.
 * Both parsers walk decoded code points, so white space is judged by Unicode, and go back through
 * starts to cut settings out of the original bytes. Commands thus match in any case while device
 * names and paths keep theirs.
 */
#include "core/command_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace mivex {
namespace {

// A line as code points, each with where its bytes begin (one more entry for the end),
// so that a setting keeps the line's own bytes.
struct DecodedLine {
  std::vector<UChar32> chars;
  std::vector<size_t> starts;

  std::string_view bytesOf(std::string_view line, size_t begin, size_t end) const {
    return line.substr(starts[begin], starts[end] - starts[begin]);
  }
};

DecodedLine decodeUtf8(std::string_view line) {
  DecodedLine decoded;
  const auto* bytes = reinterpret_cast<const uint8_t*>(line.data());
  for (size_t i = 0, length = line.size(); i < length;) {
    decoded.starts.push_back(i);
    UChar32 c;
    U8_NEXT_OR_FFFD(bytes, i, length, c);
    decoded.chars.push_back(c);
  }
  decoded.starts.push_back(line.size());
  return decoded;
}

bool isSpace(UChar32 c) {
  return u_isUWhiteSpace(c);
}

std::string upperCased(const DecodedLine& line, size_t begin, size_t end) {
  icu::UnicodeString text;
  for (size_t k = begin; k < end; ++k) text.append(line.chars[k]);
  // The root locale keeps the mapping the same on every host; under a Turkish one "quit" would
  // become "QUİT" and match nothing.
  text.toUpper(icu::Locale::getRoot());
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

Command match(const std::string& text) {
  if (text == "START") return Command::start;
  if (text == "STOP") return Command::stop;
  if (text == "QUIT") return Command::quit;
  if (text == "DEVICES") return Command::devices;
  return Command::unknown;
}

}  // namespace

ParsedCommand parseCommand(std::string_view line) {
  const DecodedLine decoded = decodeUtf8(line);
  const auto& chars = decoded.chars;
  size_t begin = 0;
  size_t end = chars.size();
  while (begin < end && isSpace(chars[begin])) ++begin;
  while (end > begin && isSpace(chars[end - 1])) --end;
  std::string text = upperCased(decoded, begin, end);
  const Command command = match(text);
  if (command != Command::unknown) return {command, std::move(text), {}};
  size_t wordEnd = begin;
  while (wordEnd < end && !isSpace(chars[wordEnd])) ++wordEnd;
  // A single word that matched nothing ends here, an empty line included, and so does a longer
  // line such as "stop now": START alone takes settings.
  if (wordEnd == end || match(upperCased(decoded, begin, wordEnd)) != Command::start)
    return {Command::unknown, std::move(text), {}};
  // The loop below needs no bound: the end was trimmed, so a character that is not white space
  // lies between wordEnd and end.
  size_t settings = wordEnd;
  while (isSpace(chars[settings])) ++settings;
  return {Command::start, std::move(text), std::string(decoded.bytesOf(line, settings, end))};
}

std::variant<std::vector<CommandSetting>, std::string> splitSettings(std::string_view settings) {
  const DecodedLine decoded = decodeUtf8(settings);
  const auto& chars = decoded.chars;
  const size_t n = chars.size();
  std::vector<CommandSetting> split;
  for (size_t k = 0;;) {
    while (k < n && isSpace(chars[k])) ++k;
    if (k == n) return split;
    const size_t first = k;
    CommandSetting setting;
    while (k < n && !isSpace(chars[k]) && chars[k] != '=') ++k;
    setting.key = decoded.bytesOf(settings, first, k);
    if (k < n && chars[k] == '=') {
      std::string value;
      bool quoted = false;
      // Quotes may open and close anywhere in a value and are dropped: mic="a b"c gives a bc.
      for (++k; k < n && (quoted || !isSpace(chars[k])); ++k) {
        if (chars[k] == '"') {
          quoted = !quoted;
          continue;
        }
        // Stepping over the backslash lets the escaped character be appended below, so an escaped
        // quote does not toggle quoted. A backslash before any other character stays, as does each
        // one outside quotes.
        if (quoted && chars[k] == '\\' && k + 1 < n &&
            (chars[k + 1] == '"' || chars[k + 1] == '\\'))
          ++k;
        value += decoded.bytesOf(settings, k, k + 1);
      }
      if (quoted) return std::string(decoded.bytesOf(settings, first, n));
      setting.value = std::move(value);
    }
    split.push_back(std::move(setting));
  }
}

}  // namespace mivex
