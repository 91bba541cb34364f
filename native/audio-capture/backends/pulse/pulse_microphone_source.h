#pragma once

#include <memory>
#include <optional>
#include <string>

#include "backends/pulse/record_stream.h"
#include "backends/pulse/server_queries.h"
#include "backends/pulse/shared_connection.h"
#include "platform/capture_source.h"

namespace mivex {

// The microphone: the source named (by the description, else by PULSE_SOURCE) or the
// server's default source, followed when the default changes, in the source's own rate
// and channels so that the server neither resamples nor remixes. The command worker
// calls start and stop; the data callback runs in the record stream's read callback on
// the loop thread, on the server's own fragment.
class PulseMicrophoneSource : public CaptureSource, private RecordStream::Consumer {
 public:
  // fragmentMs: the delivery asked for (0: the stream's own).
  PulseMicrophoneSource(std::shared_ptr<SharedConnection> share, std::string device,
                        SourceCallbacks callbacks, uint32_t fragmentMs = 0);
  ~PulseMicrophoneSource() override;

  // Connects anew, reads the source (formatChanged) and opens its stream (started).
  std::optional<PlatformError> start() override;
  // Releases the connection; the next start reads the source again.
  void stop() override;
  void markEnd() override;
  void awaitEnd() override;
  void resumeAfterEnd() override;
  void setIdle(bool idle) override;
  std::chrono::microseconds undelivered() override;

 private:
  const std::string& chosen() const;
  std::optional<SourceDetails> resolveSource(PlatformError& error);
  std::optional<PlatformError> refusal(const SourceDetails& source) const;
  bool openStream(const SourceDetails& source, PlatformError& error);
  std::optional<SourceDevice> startedDevice(const SourceDetails& asked, PlatformError& error);

  void onFragment(const uint8_t* fragment, size_t bytes, uint64_t lostFrames) override;
  void onMoved(const std::string& device) override;
  void onLost(const std::string& description, bool serverGone) override;

  const std::shared_ptr<SharedConnection> share_;
  const std::string named_;
  const SourceCallbacks callbacks_;
  std::shared_ptr<PulseConnection> connection_;  // from start() to stop()

  StreamFormat format_;  // GUARDED_BY(loop lock) while connected
  const uint32_t fragmentMs_;
  RecordStream stream_{*this, "microphone", fragmentMs_};  // GUARDED_BY(loop lock)
};

}  // namespace mivex
