#include "core/capture_controller.h"

#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/audio_mixer.h"
#include "core/pcm_sink.h"
#include "core/record_directory.h"
#include "core/status_log.h"
#include "core/std_streams.h"

namespace mivex {
namespace {

void writeRecordingPaths(const RecordingPaths& paths) {
  writeStderr("{\"type\":\"status\",\"msg\":\"recording_paths\",\"mic\":\"" +
              escapeJsonText(paths.mic) + "\",\"system\":\"" + escapeJsonText(paths.system) +
              "\"}\n");
}

const char* modeName(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::micOnly:
      return "mic_only";
    case CaptureMode::systemOnly:
      return "system_only";
    case CaptureMode::both:
      break;
  }
  return "default";
}

void writeCaptureStarted(uint64_t pcmOffset, bool echoCancel, CaptureMode mode) {
  writeStderr(JsonLine()
                  .add("type", "status")
                  .add("msg", "capture_started")
                  .addJson("pcm_offset", std::to_string(pcmOffset))
                  .addJson("echo_cancel", echoCancel ? "true" : "false")
                  .add("mode", modeName(mode))
                  .text());
}

void writeCaptureStopped(uint64_t pcmBytes) {
  writeStderr(JsonLine()
                  .add("type", "status")
                  .add("msg", "capture_stopped")
                  .addJson("pcm_bytes", std::to_string(pcmBytes))
                  .text());
}

}  // namespace

CaptureController::CaptureController(Platform& platform, PcmSink& pcm, DropReporter& drops)
    : platform_(platform),
      pcm_(pcm),
      drops_(drops),
      mixer_(std::make_shared<AudioMixer>(pcm, writeStderr, drops)),
      system_(SourceKind::monitor, mixer_, drops),
      mic_(SourceKind::microphone, mixer_, drops) {}

CaptureController::~CaptureController() = default;

void CaptureController::start(const CaptureSettings& settings) {
  if (isCapturing_) {
    log("warn", "Already capturing");
    return;
  }
  mixer_->clearQueues();
  pcmOffset_ = pcm_.length();
  openRecording(settings.recordDir);
  const CaptureMode mode = settings.mode;
  mixer_->setSystemOnly(mode == CaptureMode::systemOnly);
  mixer_->setMicOnly(mode == CaptureMode::micOnly);
  // With a single source there is no echo, or no microphone, to cancel.
  const bool echoCancel = mode == CaptureMode::both && settings.echoCancel;
  mixer_->setEchoCancel(echoCancel);
  if (mode == CaptureMode::micOnly) {
    log("status", "mic_only_mode");
  } else {
    if (mode == CaptureMode::systemOnly) log("status", "system_only_mode");
    system_.start(platform_, settings.systemDevice);
  }
  if (mode != CaptureMode::systemOnly) {
    mic_.start(platform_, settings.micDevice);
    if (mic_.isRunning()) {
      mixer_->micStarted();
    } else {
      mixer_->micUnavailable();
    }
  }
  isCapturing_ = true;
  writeCaptureStarted(pcmOffset_, echoCancel, mode);
}

void CaptureController::openRecording(const std::string& dir) {
  if (dir.empty()) return;
  // The writers hold the directory, and with it the lock, until STOP finishes them.
  std::shared_ptr<RecordDirectory> claimed = RecordDirectory::claim(dir);
  if (!claimed) return;
  // Numbered files keep every capture's recordings; the fixed names keep only the last.
  const char* naming = std::getenv("MIVEX_RECORD_NAMING");
  const bool numbered = naming && std::string_view(naming) == "capture";
  if (auto paths = mixer_->startRecording(std::move(claimed), numbered)) {
    writeRecordingPaths(*paths);
  } else {
    log("warn", "recording_open_failed dir=" + dir);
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
  // Every byte and every loss of this capture is told before its last line.
  const uint64_t end = pcm_.settle(kPcmPatience);
  drops_.reportAll();
  isCapturing_ = false;
  writeCaptureStopped(end - pcmOffset_);
}

}  // namespace mivex
