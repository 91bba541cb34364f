#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/pulse/record_stream.h"
#include "backends/pulse/server_queries.h"
#include "backends/pulse/shared_connection.h"
#include "platform/capture_source.h"

namespace mivex {

// System audio: the monitor of the sink named (by the description, else by PULSE_SINK)
// or of the default sink, which it follows while it runs. The command worker calls start
// and stop; the data callback runs in the record stream's read callback on the loop thread.
class PulseMonitorSource : public CaptureSource, private RecordStream::Consumer {
 public:
  // fragmentMs: the delivery asked for (0: the stream's own).
  PulseMonitorSource(std::shared_ptr<SharedConnection> share, std::string sink,
                     SourceCallbacks callbacks, uint32_t fragmentMs = 0);
  ~PulseMonitorSource() override;

  std::optional<PlatformError> start() override;
  void stop() override;
  void markEnd() override;
  void awaitEnd() override;
  void resumeAfterEnd() override;
  void setIdle(bool idle) override;
  std::chrono::microseconds undelivered() override;

 private:
  std::optional<SinkDetails> chooseSink(PlatformError& error);
  bool connect(const SinkDetails& sink, PlatformError& error);
  bool followsDefault() const;
  void followDefaultSink();
  void switchTo(const SinkDetails& sink);
  void endFallback();

  void onFragment(const uint8_t* fragment, size_t bytes, uint64_t lostFrames) override;
  void onLost(const std::string& description, bool serverGone) override;
  bool followFallback(const std::string& description) override;
  static void onServerEvent(pa_context* context, pa_subscription_event_type_t type, uint32_t index,
                            void* self);

  const std::shared_ptr<SharedConnection> share_;
  const std::string named_;
  const SourceCallbacks callbacks_;
  std::shared_ptr<PulseConnection> connection_;  // from start() to stop()
  const uint32_t fragmentMs_;

  // The connection's client for the system stream: the stream, the server's events and
  // the queries that follow them, so that they reach the source in the server's order.
  pa_context* client_ = nullptr;                             // GUARDED_BY(loop lock)
  RecordStream stream_{*this, "system audio", fragmentMs_};  // GUARDED_BY(loop lock)
  std::string sinkName_;                                     // GUARDED_BY(loop lock)
  // While the server has yet to name the sink it falls back to: why the stream ended.
  std::string fallingBack_;                    // GUARDED_BY(loop lock)
  pa_time_event* fallbackDeadline_ = nullptr;  // GUARDED_BY(loop lock)
  pa_time_event* fallbackPoll_ = nullptr;      // GUARDED_BY(loop lock)
};

}  // namespace mivex
