#pragma once

#include "platform/screen_capture.h"

namespace mivex {

// System audio as the monitors of the server's sinks: each sink stands for a display,
// the default sink first, and each client with a process identifier for an
// application. Called from the command worker; every call connects anew.
class PulseScreenCapture : public ScreenCapture {
 public:
  // Completes before it returns, on the caller's thread.
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ShareableContentCompletion completion) override;
  std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                            const StreamConfiguration& configuration) override;
};

}  // namespace mivex
