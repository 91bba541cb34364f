// Any text escaped for a status line is valid UTF-8 and JSON (no raw control
// character, every quote and backslash escaped), and decodes back to the text with
// each ill-formed UTF-8 sequence replaced by U+FFFD, as ICU's own decoder does.
// A line of any length is one status line of at most kMaxLineBytes whose message is
// the text, or its start followed by an ellipsis.
#include <unicode/unistr.h>

#include <cstdlib>
#include <string>
#include <string_view>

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

  // Repeated, so that inputs of any length reach the line limit.
  std::string msg;
  for (size_t i = 0, times = size > 0 ? data[0] % 16 + 1 : 1; i < times; ++i) msg += text;
  std::string expected;
  icu::UnicodeString::fromUTF8(msg).toUTF8String(expected);
  const std::string line = mivex::JsonLine().add("type", "warn").add("msg", msg).text();
  if (line.size() > mivex::kMaxLineBytes) std::abort();
  const auto status = parseStatusLine(line);
  if (!status || status->type != "warn") std::abort();
  const std::string_view ellipsis = "\u2026";
  if (status->msg != expected) {
    std::string_view kept = status->msg;
    if (!kept.ends_with(ellipsis)) std::abort();
    kept.remove_suffix(ellipsis.size());
    if (!std::string_view(expected).starts_with(kept)) std::abort();
  }
  return 0;
}
