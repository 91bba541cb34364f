/*
 * Works out what one capture is asked for, in two layers. The environment fills a whole
 * CaptureSettings; the text after START is parsed into optionals that stay unset for a key not
 * given, and over() replaces just the fields that were given. The layers treat bad values
 * differently: an environment switch, layout or tail that cannot be used gives way to a default
 * with a warn line, while an unknown key, mode or layout makes parse return an error text instead
 * of settings.
 */
#include "core/capture_settings.h"

#include <strings.h>

#include <cstdlib>
#include <vector>

#include "core/command_text.h"
#include "core/status_log.h"

namespace mivex {
namespace {

// The sizes are compared first because strncasecmp gets a's length alone: without that "mi" would
// match "mix", and a longer a could read past b's end.
bool sameWord(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool isAnyOf(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words)
    if (sameWord(text, word)) return true;
  return false;
}

std::optional<CaptureMode> modeNamed(std::string_view name) {
  if (sameWord(name, "default")) return CaptureMode::both;
  if (sameWord(name, "mic_only")) return CaptureMode::micOnly;
  if (sameWord(name, "system_only")) return CaptureMode::systemOnly;
  return std::nullopt;
}

std::optional<OutputLayout> layoutNamed(std::string_view name) {
  if (sameWord(name, "mix")) return OutputLayout::mix;
  if (sameWord(name, "tracks")) return OutputLayout::tracks;
  return std::nullopt;
}

OutputLayout environmentLayout() {
  const char* value = std::getenv("MIVEX_AUDIO_OUTPUT");
  if (!value || !*value) return OutputLayout::mix;
  if (auto layout = layoutNamed(value)) return *layout;
  log("warn", std::string("setting_ignored MIVEX_AUDIO_OUTPUT=") + value +
                  ": not mix or tracks; mix applies");
  return OutputLayout::mix;
}

}  // namespace

std::optional<bool> parseSwitch(std::string_view text) {
  if (isAnyOf(text, {"1", "true", "yes", "on"})) return true;
  if (isAnyOf(text, {"0", "false", "no", "off"})) return false;
  return std::nullopt;
}

bool readSwitch(std::string_view name, std::string_view value, bool fallback) {
  if (value.empty()) return fallback;
  if (auto on = parseSwitch(value)) return *on;
  log("warn", "setting_ignored " + std::string(name) + "=" + std::string(value) +
                  ": not 1/0, true/false, yes/no or on/off; " + (fallback ? "on" : "off") +
                  " applies");
  return fallback;
}

int64_t readCount(std::string_view name, std::string_view value, int64_t most) {
  int64_t count = 0;
  for (char c : value) {
    // The range check comes before the multiplication, so a long run of digits stops early instead
    // of overflowing. With most 2000, "2001" leaves the loop as 2001 and fails the check below,
    // while "20010" meets its last digit with count at 2001 and becomes -1. Leading zeros pass:
    // "0020" gives 20.
    if (c < '0' || c > '9' || count > most) {
      count = -1;
      break;
    }
    count = count * 10 + (c - '0');
  }
  if (count >= 0 && count <= most) return count;
  log("warn", "setting_ignored " + std::string(name) + "=" + std::string(value) +
                  ": not a whole number from 0 to " + std::to_string(most) + "; 0 applies");
  return 0;
}

bool environmentSwitch(const char* name) {
  const char* value = std::getenv(name);
  return readSwitch(name, value ? value : "", false);
}

CaptureSettings captureSettingsFromEnvironment() {
  CaptureSettings settings;
  // Both switches are read before either is used, so an unusable value in one is warned of even
  // when the other decides. With both on, mic only wins.
  const bool micOnly = environmentSwitch("MIVEX_AUDIO_MIC_ONLY");
  const bool systemOnly = environmentSwitch("MIVEX_AUDIO_SYSTEM_ONLY");
  if (micOnly) {
    settings.mode = CaptureMode::micOnly;
  } else if (systemOnly) {
    settings.mode = CaptureMode::systemOnly;
  }
  // Off unless asked for: the canceller does not yet keep speech over an echo intact.
  settings.echoCancel = environmentSwitch("MIVEX_AUDIO_ECHO_CANCEL");
  settings.output = environmentLayout();
  if (const char* dir = std::getenv("MIVEX_RECORD_DIR")) settings.recordDir = dir;
  if (const char* tail = std::getenv("MIVEX_AUDIO_TAIL_MS"))
    settings.tail =
        std::chrono::milliseconds(readCount("MIVEX_AUDIO_TAIL_MS", tail, kMaxTail.count()));
  return settings;
}

std::variant<StartSettings, std::string> StartSettings::parse(std::string_view text) {
  auto split = splitSettings(text);
  if (auto* unclosed = std::get_if<std::string>(&split)) return "unclosed quote in " + *unclosed;
  StartSettings start;
  std::optional<std::string> mode;
  std::optional<std::string> output;
  for (auto& [key, value] : std::get<std::vector<CommandSetting>>(split)) {
    // slot points into start, or at the local mode and output texts that are looked up by name
    // after the loop. Keys match in any case, so mic=a MIC=b counts as given twice.
    std::optional<std::string>* slot = sameWord(key, "mic")           ? &start.micDevice_
                                       : sameWord(key, "system")      ? &start.systemDevice_
                                       : sameWord(key, "record_dir")  ? &start.recordDir_
                                       : sameWord(key, "echo_cancel") ? &start.echoCancel_
                                       : sameWord(key, "mode")        ? &mode
                                       : sameWord(key, "output")      ? &output
                                                                      : nullptr;
    if (!slot) return "unknown setting " + key;
    // A bare mic is refused here, but mic= holds an empty text and passes; over() then lays that
    // empty name over the environment's.
    if (!value) return "no value for " + key + " (" + key + "=…)";
    if (*slot) return key + " given twice";
    *slot = std::move(*value);
  }
  if (mode) {
    start.mode_ = modeNamed(*mode);
    if (!start.mode_) return "unknown value mode=" + *mode;
  }
  if (output) {
    start.output_ = layoutNamed(*output);
    if (!start.output_) return "unknown value output=" + *output;
  }
  return start;
}

CaptureSettings StartSettings::over(CaptureSettings settings) const {
  if (mode_) settings.mode = *mode_;
  if (output_) settings.output = *output_;
  // Kept as text until here because its fallback, the environment's value, is known only now:
  // echo_cancel=maybe warns and leaves that value in force.
  if (echoCancel_)
    settings.echoCancel = readSwitch("echo_cancel", *echoCancel_, settings.echoCancel);
  if (recordDir_) settings.recordDir = *recordDir_;
  if (micDevice_) settings.micDevice = *micDevice_;
  if (systemDevice_) settings.systemDevice = *systemDevice_;
  return settings;
}

}  // namespace mivex
