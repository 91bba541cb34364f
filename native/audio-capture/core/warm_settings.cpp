/*
 * Environment variables become the settings for warm sources, each number passing a range check
 * that falls back to a default rather than failing. An unset variable reads as empty, so it takes
 * the default without a warning.
 */
#include "core/warm_settings.h"

#include <cstdlib>
#include <string>

#include "core/capture_settings.h"
#include "core/status_log.h"

namespace mivex {
namespace {

constexpr int64_t kMaxIdleSeconds = 86400;

std::string_view environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

}  // namespace

int64_t readWholeNumber(std::string_view name, std::string_view value, int64_t least, int64_t most,
                        int64_t fallback) {
  if (value.empty()) return fallback;
  int64_t number = 0;
  // Eighteen digits always fit in int64_t, so the sum below cannot overflow. Leading zeros count
  // towards the length.
  bool fits = value.size() <= 18;
  for (char c : value) {
    fits = fits && c >= '0' && c <= '9';
    if (fits) number = number * 10 + (c - '0');
  }
  if (fits && number >= least && number <= most) return number;
  log("warn", "setting_ignored " + std::string(name) + "=" + std::string(value) +
                  ": not a whole number from " + std::to_string(least) + " to " +
                  std::to_string(most) + "; " + std::to_string(fallback) + " applies");
  return fallback;
}

WarmSettings warmSettingsFromEnvironment() {
  WarmSettings settings;
  settings.preroll = std::chrono::milliseconds(
      readWholeNumber("MIVEX_AUDIO_PREROLL_MS", environment("MIVEX_AUDIO_PREROLL_MS"), 0,
                      WarmSettings::kMaxPreroll.count(), 0));
  settings.openAtStartUp = environmentSwitch("MIVEX_AUDIO_WARM");
  // Zero is out of range here: 0 or 90000 logs a warning and leaves the struct's 60 seconds.
  settings.idleLimit = std::chrono::seconds(
      readWholeNumber("MIVEX_AUDIO_WARM_SECONDS", environment("MIVEX_AUDIO_WARM_SECONDS"), 1,
                      kMaxIdleSeconds, settings.idleLimit.count()));
  return settings;
}

}  // namespace mivex
