#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "annotated_mutex.h"
#include "core/source_converter.h"
#include "core/warm_rings.h"
#include "platform/platform.h"

namespace mivex {

class AudioMixer;
class DropReporter;

// What the pipelines of a capture tell it of its audio server, from the loop thread;
// both calls are short and never wait.
class ServerWatch {
 public:
  // A source lost its connection to the server.
  virtual void serverLost(const std::string& reason) = 0;
  // A block of that source arrived (every block).
  virtual void delivered(SourceKind kind) = 0;

 protected:
  ~ServerWatch() = default;
};

// One source's road into the mixer: the mono mix-down and the converter to 16 kHz, then
// AudioMixer::pushMic (microphone) or pushSystem (a monitor, its resampler stretched by
// the mixer's rate correction, its blocks also the echo reference, or beside them the
// same audio converted without the correction when the mixer keeps the two apart). Frames the
// backend reports lost count as dropped audio of that source; every status line of the source is
// worded here from its state. start, reopen and stop run on the command worker or the capture's
// reconnect thread, one at a time; the frames arrive on the backend's loop thread. With WarmRings,
// between captures the frames go to the rings instead, and a START's first block hands them on
// first.
class SourcePipeline {
 public:
  SourcePipeline(SourceKind kind, std::shared_ptr<AudioMixer> mixer, DropReporter& drops,
                 ServerWatch* watch = nullptr);
  // Stops a source still running, so no frame reaches a destroyed pipeline.
  ~SourcePipeline();
  SourcePipeline(const SourcePipeline&) = delete;
  SourcePipeline& operator=(const SourcePipeline&) = delete;

  // Opens and starts the source unless it runs (device empty: the backend's choice;
  // fragmentMs: the delivery asked for, 0 the backend's); reports the outcome in status lines.
  void start(Platform& platform, const std::string& device = {}, uint32_t fragmentMs = 0);
  // Opens the source again after its server came back, saying nothing of its device
  // (the capture's lines said it at the start): the error when it cannot.
  std::optional<PlatformError> reopen(Platform& platform, const std::string& device,
                                      uint32_t fragmentMs = 0);
  // Does nothing when not running.
  void stop();
  // STOP's end of the audio still on its way, as CaptureSource has them; nothing when
  // not running.
  void markEnd();
  void awaitEnd();
  void resumeAfterEnd();
  void setIdle(bool idle);
  std::chrono::microseconds undelivered();
  bool isRunning() const { return source_ != nullptr; }
  // The source ended by itself (its loss was told) since it was opened.
  bool hasEnded() const { return ended_.load(); }
  // Before any source starts: the rings that keep both pipelines' blocks between
  // captures, and the other pipeline, whose blocks a drain of them hands on too.
  void keepWarmIn(std::shared_ptr<WarmRings> rings, SourcePipeline* partner);
  // A START on a source that was already open: its start lines as a start writes them,
  // for the device it delivers from now.
  void tellStarted() const;
  // When a START released the rings and no block has come since: drains them now, on the
  // caller's thread, while the rings' lock holds the blocks back.
  void drainReleased();

 private:
  void onFrames(const CapturedFrames& frames);
  // A block on its way into the mixer; at: when it arrived, for one kept in the rings.
  void feed(const CapturedFrames& frames,
            std::optional<std::chrono::steady_clock::time_point> at = std::nullopt);
  // Hands on what the rings kept, oldest first, from converters begun afresh.
  void drainRings() REQUIRES(rings_->lock());
  // A new stream for both converters.
  void resetConverters();
  void noteDevice(const SourceDevice& device);
  void onState(const SourceEvent& event);
  std::optional<PlatformError> open(Platform& platform, const std::string& device,
                                    uint32_t fragmentMs);
  void reportStartFailure(const PlatformError& error) const;

  const SourceKind kind_;
  const std::shared_ptr<AudioMixer> mixer_;
  DropReporter& drops_;
  ServerWatch* const watch_;
  std::unique_ptr<CaptureSource> source_;  // the thread that starts and stops
  std::atomic<bool> starting_{false};      // set by the command worker around start()
  std::atomic<bool> quiet_{false};         // set around reopen()
  bool formatShown_ = false;               // command worker, during start
  std::atomic<bool> ended_{false};
  std::shared_ptr<WarmRings> rings_;  // set before any source starts
  SourcePipeline* partner_ = nullptr;
  // What the start lines name; the loop thread updates it when the device changes.
  mutable Mutex shownLock_;
  StreamFormat shownFormat_ GUARDED_BY(shownLock_);
  SourceDevice shownDevice_ GUARDED_BY(shownLock_);
  bool formatKnown_ GUARDED_BY(shownLock_) = false;
  // Loop thread only, or the command worker while no source runs:
  int64_t bufCount_ = 0;
  SourceConverter converter_;
  // System audio for the echo canceller, without the rate correction.
  SourceConverter referenceConverter_;
  std::vector<const float*> planes_;
  SampleBlock block_;
  SampleBlock reference_;
};

}  // namespace mivex
