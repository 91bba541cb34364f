#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/source_converter.h"
#include "platform/platform.h"

namespace mivex {

class AudioMixer;
class DropReporter;

// One source's road into the mixer: the mono mix-down and the converter to 16 kHz, then
// AudioMixer::pushMic (microphone) or pushSystem (a monitor, its resampler stretched by
// the mixer's rate correction, its blocks also the echo reference). Frames the backend
// reports lost count as dropped audio of that source; every status line of the source
// is worded here from its state. start and stop run on the command worker; the frames
// arrive on the backend's loop thread.
class SourcePipeline {
 public:
  SourcePipeline(SourceKind kind, std::shared_ptr<AudioMixer> mixer, DropReporter& drops);
  // Stops a source still running, so no frame reaches a destroyed pipeline.
  ~SourcePipeline();
  SourcePipeline(const SourcePipeline&) = delete;
  SourcePipeline& operator=(const SourcePipeline&) = delete;

  // Opens and starts the source unless it runs (device empty: the backend's choice);
  // reports the outcome in status lines.
  void start(Platform& platform, const std::string& device = {});
  // Does nothing when not running.
  void stop();
  bool isRunning() const { return source_ != nullptr; }

 private:
  void onFrames(const CapturedFrames& frames);
  void onState(const SourceEvent& event);
  void reportStartFailure(const PlatformError& error) const;

  const SourceKind kind_;
  const std::shared_ptr<AudioMixer> mixer_;
  DropReporter& drops_;
  std::unique_ptr<CaptureSource> source_;  // command worker only
  std::atomic<bool> starting_{false};      // set by the command worker around start()
  bool formatShown_ = false;               // command worker, during start
  // Loop thread only, or the command worker while no source runs:
  int64_t bufCount_ = 0;
  SourceConverter converter_;
  std::vector<const float*> planes_;
  SampleBlock block_;
};

}  // namespace mivex
