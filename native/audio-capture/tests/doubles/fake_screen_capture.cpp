/*
 * Plays back a scripted capture service and records what is asked of it. makeStream() creates a
 * StreamRecord shared by the fake's list and the new stream, which writes its outputs, queue and
 * call counts into it. Tests can therefore still read the record after the code under test has
 * destroyed its stream.
 */
#include "doubles/fake_screen_capture.h"

#include <utility>

namespace mivex::test {
namespace {

class FakeStream : public CaptureStream {
 public:
  FakeStream(std::shared_ptr<FakeScreenCapture::StreamRecord> record,
             const FakeScreenCapture::Script& script)
      : record_(std::move(record)), script_(script) {}
  ~FakeStream() override { record_->destroyed = true; }

  std::optional<PlatformError> addStreamOutput(std::shared_ptr<StreamOutput> output,
                                               StreamOutputType type, SerialQueue& queue) override {
    auto error = type == StreamOutputType::audio ? script_.addAudioOutputError
                                                 : script_.addScreenOutputError;
    // A refused output leaves the record untouched, so outputs lists only accepted ones.
    if (error) return error;
    record_->outputs.emplace_back(std::move(output), type);
    record_->queue = &queue;
    return std::nullopt;
  }
  void startCapture(CaptureCompletion completion) override {
    // Counted before the completion runs, and counted even when the script makes the start fail.
    ++record_->starts;
    completion(script_.startError);
  }
  void stopCapture(CaptureCompletion completion) override {
    ++record_->stops;
    completion(script_.stopError);
  }

 private:
  std::shared_ptr<FakeScreenCapture::StreamRecord> record_;
  FakeScreenCapture::Script script_;
};

}  // namespace

void FakeScreenCapture::getShareableContent(bool excludingDesktopWindows, bool onScreenWindowsOnly,
                                            ShareableContentCompletion completion) {
  ++contentRequests;
  lastExcludingDesktopWindows = excludingDesktopWindows;
  lastOnScreenWindowsOnly = onScreenWindowsOnly;
  // An error takes precedence over any content; returning here keeps the completion to a single
  // call.
  if (script.contentError) return completion(std::nullopt, script.contentError);
  completion(script.content, std::nullopt);
}

std::unique_ptr<CaptureStream> FakeScreenCapture::makeStream(
    const ContentFilter& filter, const StreamConfiguration& configuration) {
  // A scripted failure adds no record, so streams.size() counts only the streams really made.
  if (script.makeStreamFails) return nullptr;
  auto record = std::make_shared<StreamRecord>();
  record->filter = filter;
  record->configuration = configuration;
  streams.push_back(record);
  return std::make_unique<FakeStream>(record, script);
}

}  // namespace mivex::test
