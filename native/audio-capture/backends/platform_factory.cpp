#include <cstdlib>
#include <string_view>

#include "backends/no_device/no_device_platform.h"
#include "platform/platform.h"
#ifdef MIVEX_HAVE_PULSE
#include "backends/pulse/pulse_platform.h"
#endif

namespace mivex {

// MIVEX_AUDIO_BACKEND="none" forces the no-device backend; otherwise the best
// backend built in is used.
std::unique_ptr<Platform> makePlatform() {
  const char* forced = std::getenv("MIVEX_AUDIO_BACKEND");
  if (forced && std::string_view(forced) == "none") return makeNoDevicePlatform();
#ifdef MIVEX_HAVE_PULSE
  return makePulsePlatform();
#else
  return makeNoDevicePlatform();
#endif
}

}  // namespace mivex
