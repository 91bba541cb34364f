#pragma once

#include <string>

namespace mivex {

enum class CaptureMode { both, micOnly, systemOnly };

// What one capture is asked for: the environment's settings at START.
struct CaptureSettings {
  CaptureMode mode = CaptureMode::both;
  bool echoCancel = false;
  std::string recordDir;     // empty: no recording
  std::string micDevice;     // empty: the backend's own choice
  std::string systemDevice;  // empty: the backend's own choice
};

// Read when a START is taken up, so a change between captures counts.
CaptureSettings captureSettingsFromEnvironment();

}  // namespace mivex
