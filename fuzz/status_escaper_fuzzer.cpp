// Any text escaped for a status line decodes back to itself, and the string is
// JSON: no raw control character, every quote and backslash escaped.
#include <cstdlib>
#include <string>

#include "core/status_log.h"
#include "json_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace mivex::fuzz;
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string literal = "\"" + mivex::escapeJsonText(text) + "\"";
  std::string_view rest = literal;
  const auto decoded = decodeJsonString(rest);
  if (!decoded || !rest.empty() || *decoded != text) std::abort();
  // Well-formed text stays well-formed.
  if (isValidUtf8(text) && !isValidUtf8(literal)) std::abort();
  return 0;
}
