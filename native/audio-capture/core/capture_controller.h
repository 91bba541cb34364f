#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "annotated_mutex.h"
#include "core/capture_cues.h"
#include "core/capture_settings.h"
#include "core/deferred_task.h"
#include "core/drop_reporter.h"
#include "core/reconnect_loop.h"
#include "core/source_pipeline.h"
#include "core/warm_rings.h"
#include "core/warm_settings.h"
#include "core/warm_timer.h"
#include "platform/platform.h"

namespace mivex {

class AudioMixer;
class PcmSink;

// Starts and stops the sources and the recording, reporting every step as a
// status line. start() and stop() are called on one command worker, one at a
// time; the sources push into the mixer from the backend's loop thread. When the
// audio server goes away the capture stays live: the reconnect loop opens the same
// sources again once the server is back. With WarmSettings that keep them open, the
// sources outlive a capture (warm) until they have been idle for the settings' limit,
// and a START on them begins with what their WarmRings kept.
class CaptureController : private ServerWatch {
 public:
  // How long STOP waits for the host to take the capture's PCM before it drops the rest.
  static constexpr std::chrono::milliseconds kPcmPatience{1000};

  // The mixer hands its PCM to pcm and counts lost audio in drops; both outlive it.
  CaptureController(Platform& platform, PcmSink& pcm, DropReporter& drops, WarmSettings warm = {});
  ~CaptureController();

  using Time = std::chrono::steady_clock::time_point;

  // readAt: when the command was read; first_audio counts from there, the tail after
  // STOP too.
  void start(const CaptureSettings& settings, Time readAt = std::chrono::steady_clock::now())
      EXCLUDES(sourcesLock_);
  // With a tail, STOP returns at once and the capture ends on a thread of the
  // controller's own once the tail has passed; meanwhile START is refused as while
  // capturing, and STOP does nothing.
  void stop(Time readAt = std::chrono::steady_clock::now()) EXCLUDES(sourcesLock_);
  // Ends the capture now, a tail in progress cut short; returns once it has ended.
  void stopNow() EXCLUDES(sourcesLock_);
  // Opens the sources of settings outside a capture, to keep them warm.
  void warmUp(const CaptureSettings& settings) EXCLUDES(sourcesLock_);
  // The end of the process: ends capture now (a tail cut short) and closes warm sources,
  // telling reason.
  void quit(const char* reason) EXCLUDES(sourcesLock_);
  // A change of the server's devices, on the backend's events thread: only tells the cues
  // of a profile switch.
  void deviceChanged(const DeviceEvent& event);
  // The same change, on the command worker: notes a named device gone, or opens its
  // source again when it comes back.
  void followNamedDevice(const DeviceEvent& event) EXCLUDES(sourcesLock_);

 private:
  void openRecording(const std::string& dir) REQUIRES(sourcesLock_);
  // Tells the mixer the capture's mode and layout; whether it cancels echo.
  bool setUpMixer(const CaptureSettings& settings) REQUIRES(sourcesLock_);
  void stopCapture() EXCLUDES(sourcesLock_);
  void finishStop() EXCLUDES(sourcesLock_);
  // What the sources captured up to now, still on its way, is taken into the capture.
  void takeInFlight() REQUIRES(sourcesLock_);
  void tellMixerOfMic() REQUIRES(sourcesLock_);
  void startSource(SourcePipeline& pipeline, bool warm, const std::string& device)
      REQUIRES(sourcesLock_);

  // Warm sources (warm_sources.cpp).
  // Whether this START runs on the warm sources; closes them when they do not fit it.
  bool takeWarmSources(const CaptureSettings& settings) REQUIRES(sourcesLock_);
  // At STOP: whether the capture's sources stay open.
  bool keepsWarm() const REQUIRES(sourcesLock_);
  // At STOP, before the mixer ends the capture: what a START released and no block has
  // drained yet goes into the capture; with keep, blocks go to the rings from now on.
  void settleWarmRings(bool keep) REQUIRES(sourcesLock_);
  // At START on warm sources, once the mixer is set: the milliseconds the capture
  // begins with.
  int64_t releaseWarmRings(CaptureMode mode) REQUIRES(sourcesLock_);
  // After capture_stopped, on sources kept open.
  void enterWarm() REQUIRES(sourcesLock_);
  void closeWarm(const char* reason) REQUIRES(sourcesLock_);
  void warmTimedOut() EXCLUDES(sourcesLock_);

  // ServerWatch, on the loop thread.
  void serverLost(const std::string& reason) override;
  void delivered(SourceKind kind) override;
  void tellServerBack();

  // The reconnect loop's round, on its thread.
  bool beginOutage(const std::string& reason) EXCLUDES(sourcesLock_);
  bool reopenSources() EXCLUDES(sourcesLock_);
  void closeSources() REQUIRES(sourcesLock_);

  Platform& platform_;
  PcmSink& pcm_;
  DropReporter& drops_;
  const WarmSettings warmSettings_;
  std::shared_ptr<AudioMixer> mixer_;
  // Set when sources are kept open; shared by both pipelines.
  const std::shared_ptr<WarmRings> rings_;
  SourcePipeline system_;
  SourcePipeline mic_;
  // Held by start, stop and the reconnect loop's steps; never by the loop thread.
  Mutex sourcesLock_;
  bool isCapturing_ GUARDED_BY(sourcesLock_) = false;
  uint64_t pcmOffset_ GUARDED_BY(sourcesLock_) = 0;    // where the PCM begins
  CaptureSettings settings_ GUARDED_BY(sourcesLock_);  // the capture's own
  // The microphone and system devices of the last capture with the canceller on.
  std::optional<std::pair<std::string, std::string>> echoDevices_ GUARDED_BY(sourcesLock_);
  bool systemOpened_ GUARDED_BY(sourcesLock_) = false;  // ran at the start
  bool micOpened_ GUARDED_BY(sourcesLock_) = false;
  bool systemWanted_ GUARDED_BY(sourcesLock_) = false;  // to open again in an outage
  bool micWanted_ GUARDED_BY(sourcesLock_) = false;
  bool outage_ GUARDED_BY(sourcesLock_) = false;
  bool ending_ GUARDED_BY(sourcesLock_) = false;      // STOP was read, the tail runs
  bool systemGone_ GUARDED_BY(sourcesLock_) = false;  // its named device was removed
  bool micGone_ GUARDED_BY(sourcesLock_) = false;
  bool warm_ GUARDED_BY(sourcesLock_) = false;        // open outside a capture
  bool quitting_ GUARDED_BY(sourcesLock_) = false;    // nothing is kept warm any more
  CaptureSettings warmFor_ GUARDED_BY(sourcesLock_);  // what the warm sources capture
  std::chrono::steady_clock::time_point warmUntil_ GUARDED_BY(sourcesLock_);
  // Steady-clock nanoseconds of a loss not yet taken up by the reconnect loop (0: none),
  // and of the loss the first block after the sources came back tells the gap from.
  std::atomic<int64_t> lostAt_{0};
  std::atomic<int64_t> gapFrom_{0};
  std::atomic<bool> backPending_{false};
  // Last: it ends its round before the members its steps use go.
  ReconnectLoop reconnect_;
  CaptureCues cues_;
  // Ends a capture after its tail; cancelled first of all in the destructor.
  DeferredTask tail_{"mivex-tail"};
  // Ends before the rest: its call takes sourcesLock_.
  WarmTimer warmTimer_{[this] { warmTimedOut(); }};
};

}  // namespace mivex
