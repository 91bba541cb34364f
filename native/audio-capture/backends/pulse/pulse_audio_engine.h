#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "backends/pulse/block_queue.h"
#include "backends/pulse/frame_assembler.h"
#include "backends/pulse/pulse_connection.h"
#include "backends/pulse/server_queries.h"
#include "platform/audio_engine.h"

namespace mivex {

// The microphone as the server's default source. The command worker calls every
// public method; the loop thread only copies chunks into a bounded queue; the tap
// block runs on the engine's own tap thread, which a stalled block stalls alone.
class PulseAudioEngine : public AudioEngine, public AudioInputNode {
 public:
  PulseAudioEngine() = default;
  ~PulseAudioEngine() override;

  AudioInputNode& inputNode() override { return *this; }
  std::optional<PlatformError> start() override;
  void stop() override;

  // The default source's own rate and channels as planar float, so that the record
  // stream needs no resampling. Rate 0 when the server or the source is missing;
  // start() then reports why.
  AudioFormat outputFormat(int bus) override;
  // bufferSize is a request; buffers come as whole 20 ms fragments instead.
  void installTap(int bus, uint32_t bufferSize, const AudioFormat& format,
                  AudioTapBlock block) override;
  void removeTap(int bus) override;

 private:
  bool resolveSource(PlatformError& error);
  bool openStream(PlatformError& error);
  void startTapThread();
  void stopTapThread();
  void closeStream();
  void reportLost(const std::string& description);
  void checkMovedSource(const std::string& name);

  static void onRead(pa_stream* stream, size_t size, void* self);
  static void onState(pa_stream* stream, void* self);
  static void onMoved(pa_stream* stream, void* self);

  std::unique_ptr<PulseConnection> connection_;
  std::optional<SourceDetails> source_;
  std::optional<PlatformError> sourceError_;
  AudioFormat tapFormat_;
  AudioTapBlock tapBlock_;
  std::unique_ptr<BlockQueue> queue_;  // outlives stream_, which pushes into it
  std::thread tapThread_;

  pa_stream* stream_ = nullptr;                // GUARDED_BY(loop lock)
  std::unique_ptr<FrameAssembler> assembler_;  // GUARDED_BY(loop lock)
  bool streaming_ = false;                     // GUARDED_BY(loop lock)
  bool lostReported_ = false;                  // GUARDED_BY(loop lock)
};

}  // namespace mivex
