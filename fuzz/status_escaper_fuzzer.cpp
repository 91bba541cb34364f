// Any text escaped for a status line is valid UTF-8 and JSON (no raw control
// character, every quote and backslash escaped), and decodes back to the text with
// each ill-formed UTF-8 sequence replaced by U+FFFD, as ICU's own decoder does.
#include <unicode/unistr.h>

#include <cstdlib>
#include <string>

#include "core/status_log.h"
#include "json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mivex::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string literal = "\"" + mivex::escapeJsonText(text) + "\"";
  if (!isValidUtf8(literal)) std::abort();
  std::string replaced;
  icu::UnicodeString::fromUTF8(text).toUTF8String(replaced);
  std::string_view rest = literal;
  const auto decoded = decodeJsonString(rest);
  if (!decoded || !rest.empty() || *decoded != replaced) std::abort();
  // Well-formed text comes back byte for byte.
  if (isValidUtf8(text) && *decoded != text) std::abort();
  return 0;
}
