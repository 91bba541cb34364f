/*
 * Lets tests choose the outcome of each screen-capture step and then inspect what was requested.
 * Outcomes are set in script, and observations come back through streams and the request fields.
 */
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/screen_capture.h"

namespace mivex::test {

// A scriptable screen-capture service. Completions run synchronously unless a
// test asks to withhold them (to see a time limit).
class FakeScreenCapture : public ScreenCapture {
 public:
  // The defaults make each step succeed. Content requests read the current script, but a stream
  // keeps the copy taken when it was made, so later changes affect only later streams.
  struct Script {
    std::optional<ShareableContent> content = ShareableContent{{{1, "display-1", {}}}, {}};
    std::optional<PlatformError> contentError;
    bool makeStreamFails = false;
    std::optional<PlatformError> addAudioOutputError;
    std::optional<PlatformError> addScreenOutputError;
    std::optional<PlatformError> startError;
    std::optional<PlatformError> stopError;
  };

  // What the streams saw, for assertions.
  struct StreamRecord {
    ContentFilter filter;
    StreamConfiguration configuration;
    std::vector<std::pair<std::shared_ptr<StreamOutput>, StreamOutputType>> outputs;
    // Not owned, and null until an output is accepted.
    SerialQueue* queue = nullptr;
    int starts = 0;
    int stops = 0;
    bool destroyed = false;
  };

  Script script;

  void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                           ShareableContentCompletion completion) override;
  std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                            const StreamConfiguration& configuration) override;

  std::vector<std::shared_ptr<StreamRecord>> streams;
  int contentRequests = 0;
  // Both flags start true, so a false shows that a request passed it.
  bool lastExcludingDesktopWindows = true;
  bool lastOnScreenWindowsOnly = true;
};

}  // namespace mivex::test
