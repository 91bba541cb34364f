/*
 * Carries the audio of one source from the platform's callbacks into the mixer and words that
 * source's status lines. Blocks enter at onFrames, may wait in the warm rings, and reach the mixer
 * through feed, which converts them first. Events enter at onState, which notes the format and
 * device that tellStarted can repeat later. start and reopen both go through open, and source_ is
 * set only once a start has succeeded, so the calls that act on a source do nothing without one.
 */
#include "core/source_pipeline.h"

#include <unistd.h>

#include "core/audio_mixer.h"
#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/source_lines.h"
#include "core/status_log.h"
#include "core/std_streams.h"

namespace mivex {
namespace {

constexpr int64_t kVerboseBuffers = 5;

SourceDescription describe(SourceKind kind, const std::string& device, uint32_t fragmentMs) {
  // The tool's own playback stays out of the system audio it captures.
  return {kind, device, kind == SourceKind::monitor ? int64_t{::getpid()} : 0, fragmentMs};
}

}  // namespace

SourcePipeline::SourcePipeline(SourceKind kind, std::shared_ptr<AudioMixer> mixer,
                               DropReporter& drops, ServerWatch* watch)
    : kind_(kind), mixer_(std::move(mixer)), drops_(drops), watch_(watch) {}

SourcePipeline::~SourcePipeline() {
  stop();
}

void SourcePipeline::start(Platform& platform, const std::string& device, uint32_t fragmentMs) {
  if (source_) return;
  // A device that was never found or opened has no format to show: its failure says it all.
  if (auto error = open(platform, device, fragmentMs)) reportStartFailure(*error);
}

std::optional<PlatformError> SourcePipeline::reopen(Platform& platform, const std::string& device,
                                                    uint32_t fragmentMs) {
  if (source_) return std::nullopt;
  // Keeps onState from writing the format and started lines during open; a loss is still logged,
  // and a failure goes back to the caller instead of into a line.
  quiet_ = true;
  auto error = open(platform, device, fragmentMs);
  quiet_ = false;
  return error;
}

std::optional<PlatformError> SourcePipeline::open(Platform& platform, const std::string& device,
                                                  uint32_t fragmentMs) {
  // State of the previous run is cleared before the source exists, because its callbacks can set
  // these again as early as start().
  formatShown_ = false;
  ended_ = false;
  {
    MutexLock hold(shownLock_);
    formatKnown_ = false;
  }
  resetConverters();
  // Both callbacks hold a bare this, so the source must be stopped before the pipeline goes away.
  auto source = platform.openSource(describe(kind_, device, fragmentMs),
                                    {[this](const CapturedFrames& f) { onFrames(f); },
                                     [this](const SourceEvent& e) { onState(e); }});
  // Marks format events that arrive during start(): only those ready the converters and may write
  // the microphone's format line.
  starting_ = true;
  auto error = source->start();
  starting_ = false;
  // After a failure the local source is destroyed on return and source_ stays null, so a later
  // start can try again.
  if (!error) source_ = std::move(source);
  return error;
}

void SourcePipeline::reportStartFailure(const PlatformError& error) const {
  if (kind_ == SourceKind::microphone)
    return log("error", "Mic start failed: " + error.description);
  if (error.kind == PlatformError::Kind::noDevice) return log("warn", "system_audio_no_display");
  log("warn", "system_audio_start_failed: " + error.description);
}

void SourcePipeline::stop() {
  if (!source_) return;
  source_->stop();
  // With source_ cleared, a second stop, such as the destructor's after an explicit one, returns
  // at once.
  source_.reset();
}

void SourcePipeline::markEnd() {
  if (source_) source_->markEnd();
}

void SourcePipeline::awaitEnd() {
  if (source_) source_->awaitEnd();
}

void SourcePipeline::resumeAfterEnd() {
  if (source_) source_->resumeAfterEnd();
}

void SourcePipeline::setIdle(bool idle) {
  if (source_) source_->setIdle(idle);
}

std::chrono::microseconds SourcePipeline::undelivered() {
  return source_ ? source_->undelivered() : std::chrono::microseconds{0};
}

void SourcePipeline::onState(const SourceEvent& event) {
  const bool mic = kind_ == SourceKind::microphone;
  switch (event.kind) {
    case SourceEvent::Kind::formatChanged:
      // Later changes need nothing: each block carries its format, and the converter
      // starts afresh on a new rate.
      {
        MutexLock hold(shownLock_);
        shownFormat_ = event.format;
        formatKnown_ = true;
      }
      if (!starting_) return;
      if (mic && !formatShown_ && !quiet_) logMicFormat(event.format);
      formatShown_ = true;
      converter_.prepareFor(event.format.rate);
      referenceConverter_.prepareFor(event.format.rate);
      return;
    case SourceEvent::Kind::started:
      noteDevice(event.device);
      if (quiet_) return;
      return writeStderr(startedLine(kind_, event.device));
    case SourceEvent::Kind::lost:
      // The source's own line stays, for hosts that know only it; the capture then
      // tells of the server once.
      log("warn", (mic ? "mic_lost: " : "system_audio_lost: ") + event.reason);
      // source_ stays set after a loss, so isRunning() still holds, and start and reopen do
      // nothing until stop() has run.
      ended_ = true;
      if (event.serverGone && watch_) watch_->serverLost(event.reason);
      return;
    case SourceEvent::Kind::deviceChanged:
      return noteDevice(event.device);
  }
}

void SourcePipeline::noteDevice(const SourceDevice& device) {
  MutexLock hold(shownLock_);
  shownDevice_ = device;
}

void SourcePipeline::tellStarted() const {
  // One hold covers both lines, so a device change cannot fall between them.
  MutexLock hold(shownLock_);
  if (kind_ == SourceKind::microphone && formatKnown_) logMicFormat(shownFormat_);
  writeStderr(startedLine(kind_, shownDevice_));
}

void SourcePipeline::keepWarmIn(std::shared_ptr<WarmRings> rings, SourcePipeline* partner) {
  // The partner is not owned: it has to live for as long as this pipeline can drain the rings.
  rings_ = std::move(rings);
  partner_ = partner;
}

// Warm rings or not, one block at a time goes into the mixer: the rings' lock is held
// over its whole way.
void SourcePipeline::onFrames(const CapturedFrames& frames) {
  if (!rings_) return feed(frames);
  MutexLock hold(rings_->lock());
  switch (rings_->onBlock(kind_, frames)) {
    case WarmRings::Turn::kept:
      return;
    case WarmRings::Turn::drainFirst:
      drainRings();
      break;
    case WarmRings::Turn::live:
      break;
  }
  feed(frames);
}

void SourcePipeline::drainReleased() {
  if (!rings_) return;
  MutexLock hold(rings_->lock());
  // Checked under the lock, since onFrames may be draining the same rings on the loop thread.
  if (rings_->isReleased()) drainRings();
}

void SourcePipeline::drainRings() {
  // The rings hold blocks of both kinds, so both pipelines' converters start afresh before the
  // first kept block is fed.
  resetConverters();
  if (partner_) partner_->resetConverters();
  for (const WarmRings::Block& block : rings_->takeAll()) {
    // A microphone pipeline that drains a monitor block gives it to partner_, whose feed pushes it
    // as system audio; without a partner every block is fed here.
    SourcePipeline& to = block.kind == kind_ || !partner_ ? *this : *partner_;
    to.feed(block.view(), block.arrived);
  }
}

// The interleaved frames as planes (base + c, stride the channel count), with no copy.
void SourcePipeline::feed(const CapturedFrames& frames,
                          std::optional<std::chrono::steady_clock::time_point> at) {
  const bool mic = kind_ == SourceKind::microphone;
  const double rate = frames.format.rate;
  // Counted ahead of the format check, so a block with no usable samples still reports its lost
  // frames and still tells the watch that the source delivers.
  drops_.add(mic ? DropSource::mic : DropSource::system, targetSamplesFor(frames.lostFrames, rate));
  if (watch_) watch_->delivered(kind_);
  const int64_t channels = frames.format.channels;
  if (frames.format.sample != SampleFormat::float32 || !frames.data || channels == 0) return;
  // Counts usable blocks over the pipeline's whole life; open does not reset it, so blocks 1 to 5
  // can be logged in detail and a reopened source adds no more.
  const int64_t n = ++bufCount_;
  if (!mic && n == 1) log("debug", systemFormatLine(frames));
  const bool verbose = VERBOSE_AUDIO && n <= kVerboseBuffers;
  if (verbose) log("debug", mic ? micBufferLine(n, frames) : systemBufferLine(n, frames));
  planes_.resize(static_cast<size_t>(channels));
  const auto* samples = static_cast<const float*>(frames.data);
  // For stereo, plane 1 starts at samples + 1 and with stride 2 reads samples 1, 3, 5. The
  // pointers lead into the caller's buffer and hold only during this call.
  for (int64_t c = 0; c < channels; ++c) planes_[c] = samples + c;
  const FrameView view{planes_.data(), frames.frames, channels, channels};
  converter_.convert(view, rate, mic ? 0.0 : mixer_->systemRateCorrectionPpm(), block_);
  if (mic) return mixer_->pushMic(block_, at);
  if (verbose) log("debug", postResampleLine(n, block_));
  if (!mixer_->echoReferenceApart()) return mixer_->pushSystem(block_, at);
  // A converter of its own, because each carries its stream's state from block to block and this
  // one runs without the correction.
  referenceConverter_.convert(view, rate, 0.0, reference_);
  mixer_->pushSystem(block_, at, &reference_);
}

void SourcePipeline::resetConverters() {
  converter_.reset();
  referenceConverter_.reset();
}

}  // namespace mivex
