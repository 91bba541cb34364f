/*
 * Builds each status message as a JSON line for standard error.
 */
#include "core/status_log.h"

#include "core/std_streams.h"

namespace mivex {

void log(std::string_view type, std::string_view msg) {
  writeStderr(JsonLine().add("type", type).add("msg", msg).text());
}

}  // namespace mivex
