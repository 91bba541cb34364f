#include "core/capture_controller.h"

#include <chrono>
#include <cstdlib>
#include <optional>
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

// preroll_ms only when pre-roll is on, so that the line stays as it was without it.
void writeCaptureStarted(uint64_t pcmOffset, bool echoCancel, const CaptureSettings& settings,
                         std::optional<int64_t> prerollMs) {
  JsonLine line;
  line.add("type", "status")
      .add("msg", "capture_started")
      .addJson("pcm_offset", std::to_string(pcmOffset))
      .addJson("echo_cancel", echoCancel ? "true" : "false")
      .add("mode", modeName(settings.mode))
      .addJson("channels", std::to_string(channelsOf(settings.output)));
  if (prerollMs) line.addJson("preroll_ms", std::to_string(*prerollMs));
  writeStderr(line.text());
}

void writeCaptureStopped(uint64_t pcmBytes) {
  writeStderr(JsonLine()
                  .add("type", "status")
                  .add("msg", "capture_stopped")
                  .addJson("pcm_bytes", std::to_string(pcmBytes))
                  .text());
}

int64_t steadyNow() {
  return std::chrono::steady_clock::now().time_since_epoch().count();
}

}  // namespace

CaptureController::CaptureController(Platform& platform, PcmSink& pcm, DropReporter& drops,
                                     WarmSettings warm)
    : platform_(platform),
      pcm_(pcm),
      drops_(drops),
      warmSettings_(warm),
      mixer_(std::make_shared<AudioMixer>(pcm, writeStderr, drops)),
      rings_(warm.keepsSourcesOpen() ? std::make_shared<WarmRings>(warm.preroll) : nullptr),
      system_(SourceKind::monitor, mixer_, drops, this),
      mic_(SourceKind::microphone, mixer_, drops, this),
      reconnect_([this](const std::string& reason) { return beginOutage(reason); },
                 [this] { return reopenSources(); }),
      cues_(writeStderr) {
  if (!rings_) return;
  system_.keepWarmIn(rings_, &mic_);
  mic_.keepWarmIn(rings_, &system_);
}

// The sources go first, so no loss is told to a reconnect loop that is going.
CaptureController::~CaptureController() {
  tail_.cancel();
  reconnect_.cancel();
  warmTimer_.disarm();
  MutexLock hold(sourcesLock_);
  outage_ = false;
  systemGone_ = micGone_ = false;
  warm_ = false;
  closeSources();
}

void CaptureController::start(const CaptureSettings& settings, Time readAt) {
  MutexLock hold(sourcesLock_);
  if (isCapturing_) {
    log("warn", "Already capturing");
    return;
  }
  // Warm sources stay open; the capture is set up as on sources opened now.
  const bool warm = takeWarmSources(settings);
  settings_ = settings;
  mixer_->clearQueues();
  pcm_.setChannels(channelsOf(settings.output));
  pcmOffset_ = pcm_.length();
  openRecording(settings.recordDir);
  const CaptureMode mode = settings.mode;
  cues_.arm(readAt, mode == CaptureMode::systemOnly ? SourceKind::monitor : SourceKind::microphone);
  const bool echoCancel = setUpMixer(settings);
  if (mode == CaptureMode::micOnly) log("status", "mic_only_mode");
  if (mode == CaptureMode::systemOnly) log("status", "system_only_mode");
  // Microphone-only mode opens system audio only as the canceller's reference.
  if (mode != CaptureMode::micOnly || echoCancel) startSource(system_, warm, settings.systemDevice);
  if (mode != CaptureMode::systemOnly) {
    startSource(mic_, warm, settings.micDevice);
    tellMixerOfMic();
  }
  // Last: what the rings kept goes into the mixer as it now stands.
  const int64_t heldMs = warm ? releaseWarmRings(mode) : 0;
  systemOpened_ = system_.isRunning();
  micOpened_ = mic_.isRunning();
  systemGone_ = micGone_ = false;
  isCapturing_ = true;
  std::optional<int64_t> prerollMs;
  if (warmSettings_.preroll.count() > 0) prerollMs = heldMs;
  writeCaptureStarted(pcmOffset_, echoCancel, settings, prerollMs);
  cues_.release();
}

bool CaptureController::setUpMixer(const CaptureSettings& settings) {
  const CaptureMode mode = settings.mode;
  mixer_->setSystemOnly(mode == CaptureMode::systemOnly);
  mixer_->setMicOnly(mode == CaptureMode::micOnly);
  mixer_->setTracks(settings.output == OutputLayout::tracks);
  // Without a microphone there is nothing to cancel.
  const bool echoCancel = mode != CaptureMode::systemOnly && settings.echoCancel;
  // On the devices of the last cancelled capture the room is the same: what the
  // canceller learnt of it cancels from the first word on.
  const auto devices = std::make_pair(settings.micDevice, settings.systemDevice);
  mixer_->setEchoCancel(echoCancel, echoDevices_ == devices);
  if (echoCancel) echoDevices_ = devices;
  return echoCancel;
}

void CaptureController::startSource(SourcePipeline& pipeline, bool warm,
                                    const std::string& device) {
  if (warm) return pipeline.tellStarted();
  pipeline.start(platform_, device, fragmentMsFor(settings_));
}

void CaptureController::tellMixerOfMic() {
  if (mic_.isRunning()) {
    mixer_->micStarted();
  } else {
    mixer_->micUnavailable();
  }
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

// The reconnect loop's pauses end first, so a STOP during an outage waits at most for
// one attempt in progress. The stopped lines name what the capture opened, also when an
// outage closed it meanwhile.
void CaptureController::stop(Time readAt) {
  reconnect_.cancel();
  std::chrono::milliseconds tail{0};
  {
    MutexLock hold(sourcesLock_);
    if (!isCapturing_ || ending_) return;
    ending_ = true;
    // A capture whose server is away has nothing more to take.
    tail = outage_ ? tail.zero() : settings_.tail;
  }
  if (tail == tail.zero()) return finishStop();
  // Scheduled without the lock: the thread of the tail before may still be joining a
  // reconnect round that waits for it.
  tail_.schedule(readAt + tail, [this] { finishStop(); });
}

void CaptureController::stopNow() {
  tail_.hurry();
  finishStop();
}

// A loss during the tail may have begun a round since STOP.
void CaptureController::finishStop() {
  reconnect_.cancel();
  stopCapture();
  // A round still running finds nothing left to do and ends.
  reconnect_.join();
}

void CaptureController::stopCapture() {
  MutexLock hold(sourcesLock_);
  if (!isCapturing_) return;
  outage_ = false;
  takeInFlight();
  // Kept sources still say that this capture's use of them stopped.
  const bool keep = keepsWarm();
  if (rings_) settleWarmRings(keep);
  if (keep) {
    system_.resumeAfterEnd();
    mic_.resumeAfterEnd();
  }
  mixer_->beginStop();
  if (systemOpened_) {
    if (!keep) system_.stop();
    log("status", "system_stopped");
  }
  if (micOpened_) {
    if (!keep) mic_.stop();
    log("status", "mic_stopped");
  }
  backPending_ = false;
  lostAt_ = 0;
  mixer_->endCapture();
  mixer_->stopRecording();
  // Every byte and every loss of this capture is told before its last line.
  const uint64_t end = pcm_.settle(kPcmPatience);
  drops_.reportAll();
  cues_.disarm();
  isCapturing_ = ending_ = false;
  writeCaptureStopped(end - pcmOffset_);
  if (keep) enterWarm();
}

// Both marks first, so that each source's wait overlaps the other's.
void CaptureController::takeInFlight() {
  system_.markEnd();
  mic_.markEnd();
  system_.awaitEnd();
  mic_.awaitEnd();
}

// Every source of the connection tells the loss; the first one starts the round.
void CaptureController::serverLost(const std::string& reason) {
  int64_t none = 0;
  if (lostAt_.compare_exchange_strong(none, steadyNow())) reconnect_.trigger(reason);
}

void CaptureController::delivered(SourceKind kind) {
  cues_.blockArrived(kind);
  if (backPending_.load(std::memory_order_acquire) && backPending_.exchange(false))
    tellServerBack();
}

// The stream goes on from the first block after the gap; the gap is not filled.
void CaptureController::tellServerBack() {
  const int64_t gapNs = steadyNow() - gapFrom_.load();
  writeStderr("{\"type\":\"status\",\"msg\":\"audio_server_back\",\"gap_ms\":" +
              std::to_string(gapNs / 1000000) + "}\n");
}

// Both sources went with the connection; their streams are closed now, so that the
// next attempt finds a new connection.
bool CaptureController::beginOutage(const std::string& reason) {
  MutexLock hold(sourcesLock_);
  if (!isCapturing_ && warm_) closeWarm("server_lost");
  if (!isCapturing_) lostAt_ = 0;
  if (!isCapturing_ || outage_) return false;
  outage_ = true;
  backPending_ = false;
  systemWanted_ = system_.isRunning();
  micWanted_ = mic_.isRunning();
  log("warn", "audio_server_lost: " + reason);
  // Ends the microphone's stall watch, which would tell the outage a second time; the
  // reopen's new timeline takes the stop back.
  mixer_->beginStop();
  closeSources();
  // From here a loss is one of the sources opened again.
  gapFrom_ = lostAt_.exchange(0);
  return true;
}

// True when done: the sources deliver again, or the capture no longer waits for them.
// The mixer starts a new timeline, as no source delivers meanwhile.
bool CaptureController::reopenSources() {
  MutexLock hold(sourcesLock_);
  if (!outage_) return true;
  mixer_->clearQueues();
  const uint32_t fragmentMs = fragmentMsFor(settings_);
  if (systemWanted_ && system_.reopen(platform_, settings_.systemDevice, fragmentMs)) return false;
  if (micWanted_ && mic_.reopen(platform_, settings_.micDevice, fragmentMs)) {
    closeSources();
    return false;
  }
  outage_ = false;
  if (settings_.mode != CaptureMode::systemOnly) tellMixerOfMic();
  backPending_ = true;
  return true;
}

void CaptureController::deviceChanged(const DeviceEvent& event) {
  if (event.change == DeviceEvent::Change::profileChanged)
    cues_.profileChanged(event.name, event.oldProfile, event.newProfile);
}

// Only a device named by START or the environment is followed; without a name the
// server's own choice of default stays in charge.
void CaptureController::followNamedDevice(const DeviceEvent& event) {
  if (event.change != DeviceEvent::Change::added && event.change != DeviceEvent::Change::removed)
    return;
  MutexLock hold(sourcesLock_);
  if (outage_ || !(isCapturing_ || warm_)) return;
  const bool mic = event.kind == DeviceListing::Kind::source;
  const CaptureSettings& of = isCapturing_ ? settings_ : warmFor_;
  const std::string& chosen = mic ? of.micDevice : of.systemDevice;
  const char* fromEnvironment = std::getenv(mic ? "PULSE_SOURCE" : "PULSE_SINK");
  const std::string named = chosen.empty() && fromEnvironment ? fromEnvironment : chosen;
  if (named.empty() || named != event.name) return;
  // Warm sources are not waited for: the next START opens the device anew.
  if (!isCapturing_) {
    if (event.change == DeviceEvent::Change::removed) closeWarm("device_removed");
    return;
  }
  if (!(mic ? micOpened_ : systemOpened_)) return;
  bool& gone = mic ? micGone_ : systemGone_;
  if (event.change == DeviceEvent::Change::removed) {
    gone = true;
    return;
  }
  if (!gone) return;
  SourcePipeline& pipeline = mic ? mic_ : system_;
  pipeline.stop();
  if (pipeline.reopen(platform_, chosen, fragmentMsFor(settings_))) return;
  gone = false;
  if (mic) tellMixerOfMic();
  log("status", mic ? "mic_resumed" : "system_audio_resumed");
}

void CaptureController::closeSources() {
  system_.stop();
  mic_.stop();
}

}  // namespace mivex
