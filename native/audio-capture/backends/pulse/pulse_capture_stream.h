#pragma once

#include <memory>
#include <string>

#include "backends/pulse/record_stream.h"
#include "backends/pulse/server_queries.h"
#include "backends/pulse/shared_connection.h"
#include "platform/screen_capture.h"

namespace mivex {

// Records the monitor of one sink and, unless PULSE_SINK chose the sink, follows the
// default sink while it runs. The command worker calls the public methods; the audio
// output is called in the record stream's read callback on the loop thread.
class PulseCaptureStream : public CaptureStream, private RecordStream::Consumer {
 public:
  PulseCaptureStream(std::shared_ptr<SharedConnection> share, std::string sinkName,
                     const StreamConfiguration& configuration);
  ~PulseCaptureStream() override;

  // Before startCapture only.
  std::optional<PlatformError> addStreamOutput(std::shared_ptr<StreamOutput> output,
                                               StreamOutputType type, SerialQueue& queue) override;
  // Both complete before they return, on the caller's thread.
  void startCapture(CaptureCompletion completion) override;
  void stopCapture(CaptureCompletion completion) override;

 private:
  bool connect(PlatformError& error);
  void shutDown();
  void followDefaultSink();
  void switchTo(const SinkDetails& sink);

  void onFragment(const uint8_t* fragment, size_t bytes, uint64_t lostFrames) override;
  static void onServerEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                            void* self);

  const std::shared_ptr<SharedConnection> share_;
  const std::string initialSink_;
  const pa_sample_spec sampleSpec_;
  const AudioStreamBasicDescription format_;
  std::shared_ptr<StreamOutput> audioOutput_;
  std::shared_ptr<PulseConnection> connection_;  // from startCapture to stopCapture

  RecordStream stream_{*this, "system audio", "system_audio_lost"};  // GUARDED_BY(loop lock)
  std::string sinkName_;                                             // GUARDED_BY(loop lock)
};

}  // namespace mivex
