// The sources kept open between captures: when a START may run on them, when STOP
// keeps them, and how they close.
#include <string>

#include "core/capture_controller.h"
#include "core/status_log.h"
#include "core/std_streams.h"

namespace mivex {
namespace {

bool sameSources(const CaptureSettings& a, const CaptureSettings& b) {
  return a.mode == b.mode && a.micDevice == b.micDevice && a.systemDevice == b.systemDevice &&
         (a.mode == CaptureMode::systemOnly || a.echoCancel == b.echoCancel) &&
         fragmentMsFor(a) == fragmentMsFor(b);
}

// Microphone-only mode opens system audio only as the canceller's reference.
bool opensSystem(const CaptureSettings& settings) {
  return settings.mode != CaptureMode::micOnly || settings.echoCancel;
}

void writeMicOpen() {
  writeStderr(JsonLine().add("type", "status").add("msg", "mic_open").text());
}

void writeMicClosed(const char* reason) {
  writeStderr(
      JsonLine().add("type", "status").add("msg", "mic_closed").add("reason", reason).text());
}

}  // namespace

void CaptureController::warmUp(const CaptureSettings& settings) {
  MutexLock hold(sourcesLock_);
  if (!warmSettings_.keepsSourcesOpen() || isCapturing_ || warm_ || quitting_) return;
  const CaptureMode mode = settings.mode;
  rings_->keep();
  std::optional<PlatformError> error;
  const uint32_t fragmentMs = fragmentMsFor(settings);
  if (opensSystem(settings)) error = system_.reopen(platform_, settings.systemDevice, fragmentMs);
  if (!error && mode != CaptureMode::systemOnly)
    error = mic_.reopen(platform_, settings.micDevice, fragmentMs);
  if (error) {
    closeSources();
    rings_->close();
    log("warn", "warm_failed: " + error->description);
    return;
  }
  settings_ = settings;
  enterWarm();
}

void CaptureController::quit(const char* reason) {
  {
    MutexLock hold(sourcesLock_);
    quitting_ = true;
  }
  stopNow();
  MutexLock hold(sourcesLock_);
  closeWarm(reason);
}

bool CaptureController::takeWarmSources(const CaptureSettings& settings) {
  if (!warm_) return false;
  const bool fits = sameSources(settings, warmFor_);
  if (!fits || system_.hasEnded() || mic_.hasEnded()) {
    closeWarm(fits ? "lost" : "settings_changed");
    return false;
  }
  warmTimer_.disarm();
  warm_ = false;
  system_.setIdle(false);
  mic_.setIdle(false);
  return true;
}

// Only sources that all still run are kept; a capture that lost one opens anew.
bool CaptureController::keepsWarm() const {
  if (!warmSettings_.keepsSourcesOpen() || quitting_) return false;
  const CaptureMode mode = settings_.mode;
  const bool systemOk = !opensSystem(settings_) || (system_.isRunning() && !system_.hasEnded());
  const bool micOk = mode == CaptureMode::systemOnly || (mic_.isRunning() && !mic_.hasEnded());
  return systemOk && micOk;
}

void CaptureController::settleWarmRings(bool keep) {
  (settings_.mode == CaptureMode::systemOnly ? system_ : mic_).drainReleased();
  if (keep) rings_->keep();
}

// What the servers still hold from before the START comes live after the rings, so the
// rings give only the rest of the span. Drained at once, not with the next block: the
// first PCM byte and first_audio do not wait for the source's next fragment.
int64_t CaptureController::releaseWarmRings(CaptureMode mode) {
  const bool systemOnly = mode == CaptureMode::systemOnly;
  const HeldAtServer held{mic_.undelivered(), system_.undelivered()};
  const int64_t ms =
      rings_->release(systemOnly ? SourceKind::monitor : SourceKind::microphone, held);
  (systemOnly ? system_ : mic_).drainReleased();
  return ms;
}

void CaptureController::enterWarm() {
  warm_ = true;
  warmFor_ = settings_;
  warmUntil_ = std::chrono::steady_clock::now() + warmSettings_.idleLimit;
  warmTimer_.arm(warmUntil_);
  system_.setIdle(true);
  mic_.setIdle(true);
  if (mic_.isRunning()) writeMicOpen();
}

void CaptureController::closeWarm(const char* reason) {
  if (!warm_) return;
  warm_ = false;
  warmTimer_.disarm();
  const bool mic = mic_.isRunning();
  closeSources();
  rings_->close();
  if (mic) writeMicClosed(reason);
}

void CaptureController::warmTimedOut() {
  MutexLock hold(sourcesLock_);
  // A START or STOP since the timer was armed has moved or ended the wait.
  if (isCapturing_ || !warm_ || std::chrono::steady_clock::now() < warmUntil_) return;
  closeWarm("warm_timeout");
}

}  // namespace mivex
