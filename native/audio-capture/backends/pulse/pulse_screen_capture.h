#pragma once

#include <memory>

#include "backends/pulse/shared_connection.h"
#include "platform/screen_capture.h"

namespace mivex {

// System audio as the monitors of the server's sinks: each sink stands for a display,
// the one that PULSE_SINK names or else the default sink first, and each client with a
// process identifier for an application. Called from the command worker.
class PulseScreenCapture : public ScreenCapture {
 public:
  explicit PulseScreenCapture(
      std::shared_ptr<SharedConnection> share = std::make_shared<SharedConnection>())
      : share_(std::move(share)) {}

  // Completes before it returns, on the caller's thread. The connection it used stays
  // open for the stream made next.
  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ShareableContentCompletion completion) override;
  std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                            const StreamConfiguration& configuration) override;

 private:
  const std::shared_ptr<SharedConnection> share_;
};

}  // namespace mivex
