#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "backends/pulse/frame_assembler.h"
#include "backends/pulse/pulse_connection.h"
#include "platform/screen_capture.h"

namespace mivex {

// Records the monitor of one sink and follows the default sink while it runs. The
// command worker calls the public methods; the loop thread copies each fragment and
// queues its delivery on the output's serial queue, never waiting for it.
class PulseCaptureStream : public CaptureStream {
 public:
  PulseCaptureStream(std::string sinkName, const StreamConfiguration& configuration);
  ~PulseCaptureStream() override;

  std::optional<PlatformError> addStreamOutput(std::shared_ptr<StreamOutput> output,
                                               StreamOutputType type, SerialQueue& queue) override;
  // Both complete before they return, on the caller's thread.
  void startCapture(CaptureCompletion completion) override;
  void stopCapture(CaptureCompletion completion) override;

 private:
  bool connect(PlatformError& error);
  bool openStream(const std::string& sinkName, const std::string& monitorName,
                  PlatformError& error);
  void closeStream();
  void shutDown();
  void deliver(const uint8_t* block);
  void reportLost(const std::string& description);
  void followDefaultSink();
  void switchTo(const std::string& sinkName, const std::string& monitorName);

  static void onRead(pa_stream* stream, size_t size, void* self);
  static void onState(pa_stream* stream, void* self);
  static void onServerEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                            void* self);

  const std::string initialSink_;
  pa_sample_spec sampleSpec_;
  AudioStreamBasicDescription format_;
  std::shared_ptr<StreamOutput> audioOutput_;
  SerialQueue* audioQueue_ = nullptr;
  // Cleared at stop, so deliveries still queued do nothing.
  std::shared_ptr<std::atomic<bool>> delivering_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<PulseConnection> connection_;

  pa_stream* stream_ = nullptr;  // GUARDED_BY(loop lock)
  std::string sinkName_;         // GUARDED_BY(loop lock)
  std::string monitorName_;      // GUARDED_BY(loop lock)
  FrameAssembler assembler_;     // GUARDED_BY(loop lock)
  bool streaming_ = false;       // GUARDED_BY(loop lock)
  bool lostReported_ = false;    // GUARDED_BY(loop lock)
};

}  // namespace mivex
