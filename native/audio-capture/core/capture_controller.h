#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "core/capture_settings.h"
#include "core/drop_reporter.h"
#include "core/source_pipeline.h"
#include "platform/platform.h"

namespace mivex {

class AudioMixer;
class PcmSink;

// Starts and stops the sources and the recording, reporting every step as a
// status line. start() and stop() are called on one command worker, one at a
// time; the sources push into the mixer from the backend's loop thread.
class CaptureController {
 public:
  // How long STOP waits for the host to take the capture's PCM before it drops the rest.
  static constexpr std::chrono::milliseconds kPcmPatience{1000};

  // The mixer hands its PCM to pcm and counts lost audio in drops; both outlive it.
  CaptureController(Platform& platform, PcmSink& pcm, DropReporter& drops);
  ~CaptureController();

  void start(const CaptureSettings& settings);
  void stop();

 private:
  void openRecording(const std::string& dir);

  Platform& platform_;
  PcmSink& pcm_;
  DropReporter& drops_;
  std::shared_ptr<AudioMixer> mixer_;
  SourcePipeline system_;
  SourcePipeline mic_;
  bool isCapturing_ = false;
  uint64_t pcmOffset_ = 0;  // where this capture's PCM begins on the stream
};

}  // namespace mivex
