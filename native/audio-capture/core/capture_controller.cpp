#include "core/capture_controller.h"

#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <utility>

#include "core/audio_mixer.h"
#include "core/completion_waiter.h"
#include "core/mic_capture.h"
#include "core/record_directory.h"
#include "core/status_log.h"
#include "core/std_streams.h"
#include "core/system_audio_handler.h"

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

void writeSystemStarted(const Display& display) {
  std::string line = "{\"type\":\"status\",\"msg\":\"system_started\",\"device\":\"" +
                     escapeJsonText(display.name) + "\"";
  if (!display.description.empty()) {
    line += ",\"description\":\"" + escapeJsonText(display.description) + "\"";
  }
  writeStderr(line + "}\n");
}

void warnSystemAudioFailed(std::string_view description) {
  log("warn", "system_audio_start_failed: " + std::string(description));
}

using ContentResult = std::pair<std::optional<ShareableContent>, std::optional<PlatformError>>;

// The content, or the description of why there is none.
std::pair<std::optional<ShareableContent>, std::string> requestContent(ScreenCapture& capture) {
  CompletionWaiter<ContentResult> waiter;
  auto handler = waiter.handler();
  capture.getShareableContent(false, false, [handler](auto content, auto error) mutable {
    handler({std::move(content), std::move(error)});
  });
  auto result = waiter.waitFor(CaptureController::kCompletionLimit);
  if (!result) return {std::nullopt, "timed out waiting for the shareable content"};
  if (result->second) return {std::nullopt, result->second->description};
  if (!result->first) return {std::nullopt, "no shareable content"};
  return {std::move(result->first), {}};
}

// Waits for a capture start or stop; nullopt on success.
std::optional<std::string> awaitCapture(void (CaptureStream::*operation)(CaptureCompletion),
                                        CaptureStream& stream) {
  CompletionWaiter<std::optional<PlatformError>> waiter;
  (stream.*operation)(waiter.handler());
  auto result = waiter.waitFor(CaptureController::kCompletionLimit);
  if (!result) return "timed out waiting for the capture stream";
  if (*result) return (*result)->description;
  return std::nullopt;
}

ContentFilter filterWithoutOwnProcess(const ShareableContent& content) {
  ContentFilter filter{content.displays.front(), {}, {}};
  const int64_t ownPid = ::getpid();
  for (const auto& app : content.applications) {
    if (app.processID == ownPid) filter.excludedApplications.push_back(app);
  }
  return filter;
}

}  // namespace

StreamConfiguration CaptureController::audioConfiguration() {
  StreamConfiguration configuration;
  configuration.capturesAudio = true;
  configuration.sampleRate = 48000;
  configuration.channelCount = 2;
  configuration.width = 2;
  configuration.height = 2;
  configuration.minimumFrameInterval = {1, 1};
  return configuration;
}

CaptureController::CaptureController(Platform& platform, PcmSink& pcm, DropReporter& drops)
    : platform_(platform),
      drops_(drops),
      mixer_(std::make_shared<AudioMixer>(pcm, writeStderr, drops_)),
      videoNoop_(std::make_shared<VideoNoopHandler>()) {}

CaptureController::~CaptureController() = default;

MicCapture& CaptureController::micCapture() {
  if (!micCapture_)
    micCapture_ = std::make_unique<MicCapture>(platform_.makeAudioEngine(), mixer_, drops_);
  return *micCapture_;
}

std::shared_ptr<SystemAudioHandler> CaptureController::systemHandler() {
  if (!systemHandler_) systemHandler_ = std::make_shared<SystemAudioHandler>(mixer_, drops_);
  return systemHandler_;
}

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
    startSystemAudio();
  }
  if (mode != CaptureMode::systemOnly) {
    micCapture().start();
    if (micCapture().isRunning()) {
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

void CaptureController::startSystemAudio() {
  auto [content, failure] = requestContent(platform_.screenCapture());
  if (!content) return warnSystemAudioFailed(failure);
  if (content->displays.empty()) return log("warn", "system_audio_no_display");

  auto stream =
      platform_.screenCapture().makeStream(filterWithoutOwnProcess(*content), audioConfiguration());
  if (!stream) return warnSystemAudioFailed("the capture stream could not be created");
  systemHandler()->restart();
  systemHandler()->prepareFor(static_cast<double>(audioConfiguration().sampleRate));
  if (auto error = stream->addStreamOutput(systemHandler(), StreamOutputType::audio, scQueue_)) {
    return warnSystemAudioFailed(error->description);
  }
  if (auto error = stream->addStreamOutput(videoNoop_, StreamOutputType::screen, scQueue_)) {
    return warnSystemAudioFailed(error->description);
  }
  if (auto error = awaitCapture(&CaptureStream::startCapture, *stream)) {
    return warnSystemAudioFailed(*error);
  }
  stream_ = std::move(stream);
  writeSystemStarted(content->displays.front());
}

void CaptureController::stop() {
  if (!isCapturing_) return;
  mixer_->beginStop();
  stopSystemAudio();
  if (micCapture_ && micCapture_->isRunning()) {
    micCapture_->stop();
    log("status", "mic_stopped");
  }
  mixer_->endCapture();
  mixer_->stopRecording();
  isCapturing_ = false;
  log("status", "capture_stopped");
}

void CaptureController::stopSystemAudio() {
  if (stream_) {
    // A failed stop still ends this capture; the stream is released either way.
    awaitCapture(&CaptureStream::stopCapture, *stream_);
    log("status", "system_stopped");
  }
  stream_.reset();
}

}  // namespace mivex
