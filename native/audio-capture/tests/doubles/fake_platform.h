#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/platform.h"

namespace mivex::test {

// Interleaved float frames that a fake source hands on, owning their samples.
struct FakeFrames {
  StreamFormat format;
  std::vector<float> samples;
  uint64_t lostFrames = 0;

  CapturedFrames view() const;
};

// A scriptable backend. start() reports the scripted format and device, or fails with
// the scripted error; tests then deliver frames and state events from any thread. As
// a real backend promises, deliveries are serialised and none reaches a source's
// callbacks after its stop() returns.
class FakePlatform : public Platform {
 public:
  struct Script {
    std::optional<StreamFormat> format;  // nullopt: no formatChanged before the outcome
    SourceDevice device;
    std::optional<PlatformError> startError;
    std::chrono::microseconds undelivered{0};  // what undelivered() tells
  };

  // What one source was opened with and went through.
  struct Record {
    SourceDescription description;
    SourceCallbacks callbacks;
    int starts = 0;
    int stops = 0;
    bool running = false;
    std::vector<bool> idle;  // every setIdle(), in order
  };

  FakePlatform();

  std::unique_ptr<CaptureSource> openSource(const SourceDescription& description,
                                            SourceCallbacks callbacks) override;
  std::optional<std::vector<DeviceListing>> listDevices(PlatformError& error) override;

  Script& script(SourceKind kind) { return scripts_[index(kind)]; }
  // The start error of the sources opened from now on, while another thread may open one.
  void setStartError(SourceKind kind, std::optional<PlatformError> error);
  // Every source of the kind opened so far, oldest first.
  std::vector<std::shared_ptr<Record>> opened(SourceKind kind) const;
  // Hands frames or an event to the newest running source of the kind, on the calling
  // thread; false when none runs.
  bool deliver(SourceKind kind, const FakeFrames& frames);
  bool report(SourceKind kind, const SourceEvent& event);
  // One turn of a real backend's loop thread: what is delivered or reported while it is
  // held reaches its sources before any of them stops.
  std::unique_lock<std::recursive_mutex> loopTurn() const { return std::unique_lock(lock_); }

 private:
  class Source;
  static size_t index(SourceKind kind) { return kind == SourceKind::microphone ? 0 : 1; }
  std::shared_ptr<Record> running(SourceKind kind) const;

  std::array<Script, 2> scripts_;
  // Held across every callback, so a stop waits for a delivery in progress.
  mutable std::recursive_mutex lock_;
  std::array<std::vector<std::shared_ptr<Record>>, 2> opened_;  // GUARDED_BY(lock_)
};

}  // namespace mivex::test
