#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace mivex {

// Whether the sources stay open between captures, and what of them a START begins with.
// Read once at start-up.
struct WarmSettings {
  static constexpr std::chrono::milliseconds kMaxPreroll{3000};

  std::chrono::milliseconds preroll{0};  // kept before each START
  bool openAtStartUp = false;
  std::chrono::seconds idleLimit{60};  // without a capture, then the sources close

  bool keepsSourcesOpen() const { return preroll.count() > 0 || openAtStartUp; }
};

// A whole number from least to most in plain digits; empty gives fallback, and so does
// any other text after a warn line naming the setting and its value.
int64_t readWholeNumber(std::string_view name, std::string_view value, int64_t least, int64_t most,
                        int64_t fallback);

WarmSettings warmSettingsFromEnvironment();

}  // namespace mivex
