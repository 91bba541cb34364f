#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "backends/pulse/record_stream.h"
#include "backends/pulse/server_queries.h"
#include "backends/pulse/shared_connection.h"
#include "platform/audio_engine.h"

namespace mivex {

// The microphone: the source that PULSE_SOURCE names, or else the server's default
// source, followed when the default changes. The command worker calls every public
// method; the tap block runs in the record stream's read callback on the loop thread,
// with planes that point into the server's interleaved fragment.
class PulseAudioEngine : public AudioEngine, public AudioInputNode, private RecordStream::Consumer {
 public:
  explicit PulseAudioEngine(
      std::shared_ptr<SharedConnection> share = std::make_shared<SharedConnection>());
  ~PulseAudioEngine() override;

  AudioInputNode& inputNode() override { return *this; }
  // Connects and reads the source's name and format; the connection is held until stop().
  std::optional<PlatformError> prepare() override;
  AudioDevice inputDevice() const override;
  // Reports a failed prepare() instead of waiting on the server again.
  std::optional<PlatformError> start() override;
  void stop() override;

  // The prepared source's own rate and channels as planar float, so that the record
  // stream needs no resampling. Rate 0 until prepare() succeeded.
  AudioFormat outputFormat(int bus) override;
  // bufferSize is a request; buffers come as whole 20 ms fragments instead.
  void installTap(int bus, uint32_t bufferSize, const AudioFormat& format,
                  AudioTapBlock block) override;
  void removeTap(int bus) override;

 private:
  std::optional<SourceDetails> resolveSource(PlatformError& error);
  std::optional<PlatformError> checkTap() const;
  bool openStream(PlatformError& error);
  void release();

  void onFragment(const uint8_t* fragment, size_t bytes, uint64_t lostFrames) override;
  void onMoved(const std::string& device) override;

  const std::shared_ptr<SharedConnection> share_;
  std::shared_ptr<PulseConnection> connection_;  // from prepare() to stop()
  std::optional<SourceDetails> source_;          // set by a successful prepare()
  std::optional<PlatformError> prepareError_;    // the last prepare()'s, until start() reports it
  AudioFormat tapFormat_;

  AudioTapBlock tapBlock_;                                // GUARDED_BY(loop lock) while connected
  std::vector<const float*> planes_;                      // GUARDED_BY(loop lock)
  RecordStream stream_{*this, "microphone", "mic_lost"};  // GUARDED_BY(loop lock)
};

}  // namespace mivex
