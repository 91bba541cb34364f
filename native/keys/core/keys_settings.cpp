/*
 * Turns environment texts into a KeysSettings that starts from the defaults, overwriting a field
 * only when its variable is non-empty and valid. The trigger, keys, durations and shortcut are
 * checked in that order, and the first bad value ends the reading with a SettingError. The helpers
 * only report that a text is bad; readKeysSettings supplies the description of what was expected.
 */
#include "core/keys_settings.h"

#include <charconv>
#include <string_view>
#include <vector>

namespace mivex {

// The null pointer marks the end, since the extern declaration gives no size. MIVEX_KEYS_SOURCE is
// listed here but read in main.
const char* const KEYS_SETTING_NAMES[] = {"MIVEX_KEYS_SOURCE",     "MIVEX_KEYS_TRIGGER",
                                          "MIVEX_KEYS_KEYS",       "MIVEX_KEYS_TAP_MAX_MS",
                                          "MIVEX_KEYS_GAP_MAX_MS", "MIVEX_KEYS_HOLD_MIN_MS",
                                          "MIVEX_KEYS_SHORTCUT",   nullptr};

namespace {

constexpr long kMaxMs = 10000;

// The value as it can stand in a line: control and non-ASCII bytes as '?'.
std::string printable(std::string_view value) {
  std::string out(value);
  for (char& c : out) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) c = '?';
  }
  return out;
}

SettingError invalid(const char* name, std::string_view value, const std::string& expected) {
  return {std::string(name) + "=" + printable(value) + " is not valid: " + expected};
}

bool readMs(std::string_view text, double& seconds) {
  long ms = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // The number must fill the whole text: "300" gives 0.3 s, while "300ms" leaves characters over
  // and a value too large for long sets the error.
  if (error != std::errc() || end != text.data() + text.size() || ms < 1 || ms > kMaxMs) {
    return false;
  }
  seconds = static_cast<double>(ms) / 1000;
  return true;
}

std::vector<std::string_view> split(std::string_view text) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t comma = text.find(',', start);
    // Without another comma the length is npos - start, which substr cuts to the end of the text.
    // Empty parts are kept, so "option," ends in "", which readKeys refuses.
    parts.push_back(text.substr(start, comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

bool readKeys(std::string_view text, TriggerKeys& keys) {
  std::vector<TriggerKey> chosen;
  for (std::string_view name : split(text)) {
    std::optional<TriggerKey> key = TriggerKeys::named(name);
    if (!key) return false;
    // Overlap is judged by key code rather than name: "option,left_option" is refused because both
    // hold 58, while "left_option,right_option" passes.
    for (int64_t code : key->keyCodes) {
      if (TriggerKeys(chosen).find(code)) return false;
    }
    chosen.push_back(*key);
  }
  chosen.push_back(TriggerKeys::shortcutKey());
  keys = TriggerKeys(std::move(chosen));
  return true;
}

// Checks only that the bytes are printable ASCII without spaces, not that the text names a real
// shortcut.
bool isShortcut(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::variant<KeysSettings, SettingError> readKeysSettings(
    const std::function<const char*(const char*)>& lookup) {
  KeysSettings settings;
  auto value = [&](const char* name) -> std::string_view {
    const char* text = lookup(name);
    return text ? text : "";
  };
  const char* name = "MIVEX_KEYS_TRIGGER";
  std::string_view text = value(name);
  if (text == "hold") {
    settings.trigger = KeysSettings::Trigger::hold;
  } else if (!text.empty() && text != "double") {
    return invalid(name, text, "double or hold");
  }
  name = "MIVEX_KEYS_KEYS";
  text = value(name);
  if (!text.empty() && !readKeys(text, settings.keys)) {
    return invalid(name, text,
                   "a comma-separated list of different keys among option, shift, control, "
                   "super, each also as left_… or right_…");
  }
  struct Duration {
    const char* name;
    // Refers to the field in settings, so readMs stores its result there directly.
    double& seconds;
  };
  for (Duration d : {Duration{"MIVEX_KEYS_TAP_MAX_MS", settings.tapMax},
                     Duration{"MIVEX_KEYS_GAP_MAX_MS", settings.gapMax},
                     Duration{"MIVEX_KEYS_HOLD_MIN_MS", settings.holdMin}}) {
    text = value(d.name);
    if (!text.empty() && !readMs(text, d.seconds)) {
      return invalid(d.name, text, "a whole number of milliseconds from 1 to 10000");
    }
  }
  name = "MIVEX_KEYS_SHORTCUT";
  text = value(name);
  if (!text.empty()) {
    if (!isShortcut(text)) return invalid(name, text, "a shortcut such as LOGO+space");
    settings.shortcut = text;
  }
  return settings;
}

}  // namespace mivex
