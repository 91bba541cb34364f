#include "core/capture_controller.h"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/audio_mixer.h"
#include "core/record_directory.h"
#include "core/status_log.h"
#include "core/std_streams.h"

namespace mivex {
namespace {

enum class CaptureMode { micOnly, systemOnly, both };

bool envIsOne(const char* name) {
  const char* value = std::getenv(name);
  return value && std::string_view(value) == "1";
}

CaptureMode captureModeFromEnvironment() {
  if (envIsOne("MIVEX_AUDIO_MIC_ONLY")) return CaptureMode::micOnly;
  if (envIsOne("MIVEX_AUDIO_SYSTEM_ONLY")) return CaptureMode::systemOnly;
  return CaptureMode::both;
}

// Off unless asked for: the canceller does not yet keep speech over an echo intact.
bool echoCancelFromEnvironment() {
  return envIsOne("MIVEX_AUDIO_ECHO_CANCEL");
}

void writeRecordingPaths(const RecordingPaths& paths) {
  writeStderr("{\"type\":\"status\",\"msg\":\"recording_paths\",\"mic\":\"" +
              escapeJsonText(paths.mic) + "\",\"system\":\"" + escapeJsonText(paths.system) +
              "\"}\n");
}

}  // namespace

CaptureController::CaptureController(Platform& platform, PcmSink& pcm, DropReporter& drops)
    : platform_(platform),
      mixer_(std::make_shared<AudioMixer>(pcm, writeStderr, drops)),
      system_(SourceKind::monitor, mixer_, drops),
      mic_(SourceKind::microphone, mixer_, drops) {}

CaptureController::~CaptureController() = default;

void CaptureController::start() {
  if (isCapturing_) {
    log("warn", "Already capturing");
    return;
  }
  mixer_->clearQueues();
  openRecording();
  CaptureMode mode = captureModeFromEnvironment();
  mixer_->setSystemOnly(mode == CaptureMode::systemOnly);
  mixer_->setMicOnly(mode == CaptureMode::micOnly);
  // With a single source there is no echo, or no microphone, to cancel.
  mixer_->setEchoCancel(mode == CaptureMode::both && echoCancelFromEnvironment());
  if (mode == CaptureMode::micOnly) {
    log("status", "mic_only_mode");
  } else {
    if (mode == CaptureMode::systemOnly) log("status", "system_only_mode");
    system_.start(platform_);
  }
  if (mode != CaptureMode::systemOnly) {
    mic_.start(platform_);
    if (mic_.isRunning()) {
      mixer_->micStarted();
    } else {
      mixer_->micUnavailable();
    }
  }
  isCapturing_ = true;
  log("status", "capture_started");
}

void CaptureController::openRecording() {
  const char* dir = std::getenv("MIVEX_RECORD_DIR");
  if (!dir || !*dir) return;
  // The writers hold the directory, and with it the lock, until STOP finishes them.
  std::shared_ptr<RecordDirectory> claimed = RecordDirectory::claim(dir);
  if (!claimed) return;
  if (auto paths = mixer_->startRecording(std::move(claimed))) {
    writeRecordingPaths(*paths);
  } else {
    log("warn", std::string("recording_open_failed dir=") + dir);
  }
}

void CaptureController::stop() {
  if (!isCapturing_) return;
  mixer_->beginStop();
  if (system_.isRunning()) {
    system_.stop();
    log("status", "system_stopped");
  }
  if (mic_.isRunning()) {
    mic_.stop();
    log("status", "mic_stopped");
  }
  mixer_->endCapture();
  mixer_->stopRecording();
  isCapturing_ = false;
  log("status", "capture_stopped");
}

}  // namespace mivex
