/*
 * Formats event lines through JsonLine and writes them straight to a descriptor, looping until the
 * whole text is out.
 */
#include "core/event_line.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "json_line.h"

namespace mivex {

std::string formatEventLine(const EventLine& line) {
  JsonLine json;
  for (const auto& [key, value] : line) {
    if (value.isNumber()) {
      // A number's decimal text goes in unquoted, so -3 stays a JSON number.
      json.addJson(key, value.text());
    } else {
      json.add(key, value.text());
    }
  }
  return json.text();
}

void emitTo(int fd, const EventLine& line) {
  const std::string text = formatEventLine(line);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t written = ::write(fd, rest.data(), rest.size());
    if (written < 0 && errno == EINTR) continue;
    // Any other failure, a full non-blocking pipe included, drops the rest of the line.
    if (written <= 0) return;
    rest.remove_prefix(static_cast<size_t>(written));
  }
}

void emit(const EventLine& line) {
  emitTo(STDOUT_FILENO, line);
}

}  // namespace mivex
