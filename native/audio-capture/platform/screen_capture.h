#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/media_sample.h"
#include "platform/platform_error.h"

namespace mivex {

class SerialQueue;

struct Display {
  uint32_t displayID = 0;
  std::string name;
  // The human name of the output device whose sound the display carries.
  std::string description;
};

struct RunningApplication {
  int64_t processID = 0;
  std::string applicationName;
};

struct Window {
  uint32_t windowID = 0;
};

struct ShareableContent {
  std::vector<Display> displays;
  std::vector<RunningApplication> applications;
};

// What a stream captures: one display without the given applications.
struct ContentFilter {
  Display display;
  std::vector<RunningApplication> excludedApplications;
  std::vector<Window> exceptingWindows;
};

struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 0;
};

// Requests to the platform, not promises; the delivered samples carry the real format.
struct StreamConfiguration {
  bool capturesAudio = false;
  int64_t sampleRate = 48000;
  int64_t channelCount = 2;
  int64_t width = 0;
  int64_t height = 0;
  MediaTime minimumFrameInterval;
};

enum class StreamOutputType : int { screen = 0, audio = 1 };

// Receives a stream's samples, on the queue given when it was added, one call at a time.
class StreamOutput {
 public:
  virtual ~StreamOutput() = default;
  virtual void didOutputSampleBuffer(const MediaSample& sample, StreamOutputType type) = 0;
};

using CaptureCompletion = std::function<void(std::optional<PlatformError>)>;

// A stream captures nothing until started. Completions run once, on any thread.
// After stopCapture's completion, or once the stream is destroyed, no output is called.
class CaptureStream {
 public:
  virtual ~CaptureStream() = default;
  // The queue must outlive the stream.
  virtual std::optional<PlatformError> addStreamOutput(std::shared_ptr<StreamOutput> output,
                                                       StreamOutputType type,
                                                       SerialQueue& queue) = 0;
  virtual void startCapture(CaptureCompletion completion) = 0;
  virtual void stopCapture(CaptureCompletion completion) = 0;
};

using ShareableContentCompletion =
    std::function<void(std::optional<ShareableContent>, std::optional<PlatformError>)>;

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // The completion runs once, with the content or with an error, on any thread.
  virtual void getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                   ShareableContentCompletion completion) = 0;
  virtual std::unique_ptr<CaptureStream> makeStream(const ContentFilter& filter,
                                                    const StreamConfiguration& configuration) = 0;
};

}  // namespace mivex
