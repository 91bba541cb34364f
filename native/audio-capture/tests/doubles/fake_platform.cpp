/*
 * Stands in for a capture backend, so a test can play the device side by hand. Opening a source
 * creates a shared record holding its callbacks, and starting the source marks that record
 * running. Frames and events then go from the test through the newest record to those callbacks.
 * The platform's lock is held throughout, and being recursive it lets a callback stop its own
 * source.
 */
#include "doubles/fake_platform.h"

namespace mivex::test {

CapturedFrames FakeFrames::view() const {
  // Whole frames only: 5 samples in 2 channels give 2 frames, and zero channels give none instead
  // of dividing by zero. The result borrows the samples, so this object must outlive it.
  const uint32_t frames = format.channels ? samples.size() / format.channels : 0;
  return {format, samples.data(), frames, lostFrames};
}

class FakePlatform::Source : public CaptureSource {
 public:
  Source(FakePlatform& platform, std::shared_ptr<Record> record, const Script& script)
      : platform_(platform), record_(std::move(record)), script_(script) {}
  // Takes the platform's lock, so the platform must outlive its sources.
  ~Source() override { stop(); }

  std::optional<PlatformError> start() override {
    std::lock_guard guard(platform_.lock_);
    ++record_->starts;
    // Sent before the error check, so a failing start still reports its format.
    if (script_.format) record_->callbacks.state(SourceEvent::formatChanged(*script_.format));
    if (script_.startError) return script_.startError;
    record_->running = true;
    record_->callbacks.state(SourceEvent::started(script_.device));
    return std::nullopt;
  }
  void stop() override {
    std::lock_guard guard(platform_.lock_);
    // Counts one stop per successful start; the destructor's repeat adds nothing.
    if (!record_->running) return;
    record_->running = false;
    ++record_->stops;
  }
  void setIdle(bool idle) override {
    std::lock_guard guard(platform_.lock_);
    record_->idle.push_back(idle);
  }
  std::chrono::microseconds undelivered() override { return script_.undelivered; }

 private:
  FakePlatform& platform_;
  const std::shared_ptr<Record> record_;
  const Script script_;
};

FakePlatform::FakePlatform() {
  script(SourceKind::microphone).format = StreamFormat{SampleFormat::float32, 48000, 1};
  script(SourceKind::monitor).format = StreamFormat{SampleFormat::float32, 48000, 2};
  script(SourceKind::monitor).device = {"sink-1", ""};
}

std::unique_ptr<CaptureSource> FakePlatform::openSource(const SourceDescription& description,
                                                        SourceCallbacks callbacks) {
  auto record = std::make_shared<Record>();
  record->description = description;
  record->callbacks = std::move(callbacks);
  std::lock_guard guard(lock_);
  opened_[index(description.kind)].push_back(record);
  // The source copies the script here, so later script changes reach only sources opened
  // afterwards.
  return std::make_unique<Source>(*this, record, script(description.kind));
}

void FakePlatform::setStartError(SourceKind kind, std::optional<PlatformError> error) {
  std::lock_guard guard(lock_);
  script(kind).startError = std::move(error);
}

std::optional<std::vector<DeviceListing>> FakePlatform::listDevices(PlatformError& error) {
  error.description = "no audio devices on this system";
  return std::nullopt;
}

std::vector<std::shared_ptr<FakePlatform::Record>> FakePlatform::opened(SourceKind kind) const {
  std::lock_guard guard(lock_);
  return opened_[index(kind)];
}

std::shared_ptr<FakePlatform::Record> FakePlatform::running(SourceKind kind) const {
  // Takes no lock itself; callers hold it. Only the last record opened is considered.
  const auto& records = opened_[index(kind)];
  if (records.empty() || !records.back()->running) return nullptr;
  return records.back();
}

bool FakePlatform::deliver(SourceKind kind, const FakeFrames& frames) {
  std::lock_guard guard(lock_);
  auto record = running(kind);
  if (record) record->callbacks.data(frames.view());
  return record != nullptr;
}

bool FakePlatform::report(SourceKind kind, const SourceEvent& event) {
  std::lock_guard guard(lock_);
  auto record = running(kind);
  if (record) record->callbacks.state(event);
  return record != nullptr;
}

}  // namespace mivex::test
