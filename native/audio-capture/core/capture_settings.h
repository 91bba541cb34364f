#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mivex {

enum class CaptureMode { both, micOnly, systemOnly };
// The PCM stream's layout: one mono mix, or the microphone and the system audio as the
// two channels of one interleaved stream.
enum class OutputLayout { mix, tracks };

// What one capture is asked for: the environment's settings at START, overridden by
// the START's own.
struct CaptureSettings {
  CaptureMode mode = CaptureMode::both;
  bool echoCancel = false;
  std::string recordDir;     // empty: no recording
  std::string micDevice;     // empty: the backend's own choice
  std::string systemDevice;  // empty: the backend's own choice
  OutputLayout output = OutputLayout::mix;
  // How long STOP goes on capturing after it was read.
  std::chrono::milliseconds tail{0};
};

inline constexpr std::chrono::milliseconds kMaxTail{2000};

// What each delivery of the capture's sources carries: 20 ms where the echo canceller
// needs its reference in time or two tracks are held in time (the system queue's lag
// varies by a block), else 40 ms, which halves the wake-ups of tool and server.
inline uint32_t fragmentMsFor(const CaptureSettings& settings) {
  const bool cancels = settings.echoCancel && settings.mode != CaptureMode::systemOnly;
  const bool aligns = settings.output == OutputLayout::tracks && settings.mode == CaptureMode::both;
  return cancels || aligns ? 20 : 40;
}

// 1/0, true/false, yes/no, on/off in any case; nothing for any other text.
std::optional<bool> parseSwitch(std::string_view text);

// The switch that value gives the setting called name. Empty gives fallback; any other
// text that is no switch also does, after a warn line naming the setting and its value.
bool readSwitch(std::string_view name, std::string_view value, bool fallback);

// readSwitch of an environment variable, off when unset or empty.
bool environmentSwitch(const char* name);

// The stream's channels in that layout.
inline int channelsOf(OutputLayout layout) {
  return layout == OutputLayout::tracks ? 2 : 1;
}

// A whole number from 0 to most in plain digits. Empty gives 0; any other text also
// does, after a warn line naming the setting and its value.
int64_t readCount(std::string_view name, std::string_view value, int64_t most);

// Read when a START is taken up, so a change between captures counts.
CaptureSettings captureSettingsFromEnvironment();

// The settings written after START, checked when the line is read and laid over the
// environment's when the START is taken up.
class StartSettings {
 public:
  // The settings, or why they cannot be used, naming the key or value at fault.
  static std::variant<StartSettings, std::string> parse(std::string_view text);

  // Warns of an echo_cancel value that is no switch, as the environment's are warned of.
  CaptureSettings over(CaptureSettings settings) const;

 private:
  std::optional<CaptureMode> mode_;
  std::optional<OutputLayout> output_;
  std::optional<std::string> echoCancel_;
  std::optional<std::string> recordDir_;
  std::optional<std::string> micDevice_;
  std::optional<std::string> systemDevice_;
};

}  // namespace mivex
