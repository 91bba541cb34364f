#include "core/capture_settings.h"

#include <cstdlib>
#include <string_view>

namespace mivex {
namespace {

bool envIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

}  // namespace

CaptureSettings captureSettingsFromEnvironment() {
  CaptureSettings settings;
  if (envIsOne("MIVEX_AUDIO_MIC_ONLY")) {
    settings.mode = CaptureMode::micOnly;
  } else if (envIsOne("MIVEX_AUDIO_SYSTEM_ONLY")) {
    settings.mode = CaptureMode::systemOnly;
  }
  // Off unless asked for: the canceller does not yet keep speech over an echo intact.
  settings.echoCancel = envIsOne("MIVEX_AUDIO_ECHO_CANCEL");
  if (const char* dir = std::getenv("MIVEX_RECORD_DIR")) settings.recordDir = dir;
  return settings;
}

}  // namespace mivex
