/*
 * Records the microphone through a PulseAudio stream and hands each fragment to the installed tap.
 * prepare() acquires the connection and resolves the source; start() prepares if needed, checks
 * the tap and opens the stream, so the tap must be installed first. Audio then arrives in
 * onFragment() on the loop thread, which is why the calling side takes the loop lock around the
 * tap and the stream's opening and closing. stop() and a failed open both end in release(), after
 * which a new start() begins from nothing.
 */
#include "backends/pulse/pulse_audio_engine.h"

#include <utility>

namespace mivex {

PulseAudioEngine::PulseAudioEngine(std::shared_ptr<SharedConnection> share)
    : share_(std::move(share)) {}

PulseAudioEngine::~PulseAudioEngine() {
  stop();
}

std::optional<PlatformError> PulseAudioEngine::prepare() {
  // An earlier preparation is reused only while its connection is still ready; otherwise it is
  // released and the code below connects again.
  if (source_) {
    bool ready = false;
    {
      // The lock lives in its own scope because release() resets the connection that the lock
      // refers to.
      PulseConnection::Lock lock(*connection_);
      ready = connection_->isReady();
    }
    if (ready) return std::nullopt;
    release();
  }
  prepareError_.reset();
  PlatformError error;
  connection_ = share_->acquire(error);
  if (connection_) source_ = resolveSource(error);
  if (source_) return std::nullopt;
  // Reached when either the connection or the source is missing. Dropping the connection keeps the
  // rule that source_ is set only together with connection_, which the code dereferences without a
  // check.
  connection_.reset();
  prepareError_ = error;
  return error;
}

// The source that PULSE_SOURCE chose, or the default one.
std::optional<SourceDetails> PulseAudioEngine::resolveSource(PlatformError& error) {
  // Taken once, so the two queries for the default source share one time limit instead of getting
  // one each.
  const pa_usec_t deadline = PulseConnection::deadline();
  const std::string& chosen = connection_->chosenSource();
  if (!chosen.empty()) {
    auto source = querySource(*connection_, chosen, deadline, error);
    if (!source) error.description = "PULSE_SOURCE: " + error.description;
    return source;
  }
  auto defaults = queryServerDefaults(*connection_, deadline, error);
  if (!defaults) return std::nullopt;
  if (defaults->sourceName.empty()) {
    error.description = "no default source";
    return std::nullopt;
  }
  return querySource(*connection_, defaults->sourceName, deadline, error);
}

AudioDevice PulseAudioEngine::inputDevice() const {
  if (!source_) return {};
  return {source_->name, source_->description};
}

AudioFormat PulseAudioEngine::outputFormat(int) {
  if (!source_) return AudioFormat{0.0, 0, kCommonFormatFloat32, false};
  return AudioFormat{static_cast<double>(source_->rate), source_->channels, kCommonFormatFloat32,
                     false};
}

void PulseAudioEngine::installTap(int, uint32_t, const AudioFormat& format, AudioTapBlock block) {
  std::optional<PulseConnection::Lock> lock;
  // Before a successful prepare() there is no connection and so no loop to lock.
  if (connection_) lock.emplace(*connection_);
  tapFormat_ = format;
  tapBlock_ = std::move(block);
}

// Under the loop lock, so a tap call still running finishes first and none follows.
void PulseAudioEngine::removeTap(int) {
  stream_.halt();
  std::optional<PulseConnection::Lock> lock;
  if (connection_) lock.emplace(*connection_);
  tapBlock_ = nullptr;
}

std::optional<PlatformError> PulseAudioEngine::start() {
  // The stored failure is handed out once and cleared, so the start() after this one tries the
  // server again.
  if (prepareError_) return std::exchange(prepareError_, std::nullopt);
  if (auto error = prepare()) {
    // prepare() has just stored the error that is returned here; left in place, it would be
    // reported a second time by the next start().
    prepareError_.reset();
    return error;
  }
  PlatformError error;
  if (openStream(error)) return std::nullopt;
  release();
  return error;
}

// Needs source_ and connection_ to be set. The limits on the format also protect the casts in
// openStream(): a channel count of 258 would become 2 in a uint8_t.
std::optional<PlatformError> PulseAudioEngine::checkTap() const {
  if (source_->isMonitor) {
    const std::string which = connection_->chosenSource().empty()
                                  ? "the default source " + source_->name
                                  : "the source " + source_->name + " that PULSE_SOURCE names";
    return PlatformError{which + " is the monitor of a sink, not a microphone"};
  }
  if (tapFormat_.sampleRate <= 0 || tapFormat_.channelCount == 0 ||
      tapFormat_.channelCount > PA_CHANNELS_MAX || !tapBlock_)
    return PlatformError{"no tap with a usable format on the input"};
  return std::nullopt;
}

bool PulseAudioEngine::openStream(PlatformError& error) {
  const pa_usec_t deadline = PulseConnection::deadline();
  PulseConnection::Lock lock(*connection_);
  // Starting an engine that already records succeeds and leaves the stream, its format and its
  // planes as they are.
  if (stream_.isLive()) return true;
  if (auto refusal = checkTap()) {
    error = std::move(*refusal);
    return false;
  }
  const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(tapFormat_.sampleRate),
                                  static_cast<uint8_t>(tapFormat_.channelCount)};
  if (!pa_sample_spec_valid(&sampleSpec)) {
    error.description = "unsupported input format";
    return false;
  }
  // Sized before the stream opens, so onFragment() only overwrites entries and takes its channel
  // count from here.
  planes_.assign(sampleSpec.channels, nullptr);
  // The source's own channel layout too, so that the server neither resamples nor remixes.
  const pa_channel_map* map =
      source_->channelMap.channels == sampleSpec.channels ? &source_->channelMap : nullptr;
  // A chosen source stays chosen (DONT_MOVE); without one the server moves the stream
  // along with its default.
  const std::string& chosen = connection_->chosenSource();
  const bool ok = chosen.empty() ? stream_.open(*connection_, nullptr, source_->name, sampleSpec,
                                                map, PA_STREAM_NOFLAGS, error)
                                 : stream_.open(*connection_, chosen.c_str(), source_->name,
                                                sampleSpec, map, PA_STREAM_DONT_MOVE, error);
  if (ok) {
    if (auto failure = stream_.awaitReady(deadline)) {
      error = std::move(*failure);
    } else {
      return true;
    }
  }
  // Both a refused open and a failed wait come here with the loop lock still held; start() then
  // releases the connection and the source.
  stream_.close();
  return false;
}

void PulseAudioEngine::stop() {
  release();
}

// The next prepare connects anew and reads the source again.
void PulseAudioEngine::release() {
  stream_.halt();
  if (connection_) {
    PulseConnection::Lock lock(*connection_);
    // The stream is closed while the connection it runs on is still held, and the lock ends before
    // the reset below.
    stream_.close();
  }
  connection_.reset();
  source_.reset();
  prepareError_.reset();
}

// Nothing is copied: plane c starts at sample c of the interleaved fragment, so a reader must step
// by the channel count. A stereo fragment of 3840 bytes gives 3840 / (4 × 2) = 480 frames.
void PulseAudioEngine::onFragment(const uint8_t* fragment, size_t bytes, uint64_t lostFrames) {
  if (!tapBlock_) return;
  const auto channels = static_cast<uint32_t>(planes_.size());
  const auto* frames = reinterpret_cast<const float*>(fragment);
  for (uint32_t c = 0; c < channels; ++c) planes_[c] = frames + c;
  const auto frameCount = static_cast<uint32_t>(bytes / (sizeof(float) * channels));
  tapBlock_(AudioPcmBuffer{planes_.data(), frameCount, channels, lostFrames});
}

// The stream follows the default source; a monitor there would mix system audio in twice.
void PulseAudioEngine::onMoved(const std::string& device) {
  stream_.track(pa_context_get_source_info_by_name(
      connection_->context(), device.c_str(),
      [](pa_context*, const pa_source_info* info, int, void* self) {
        auto& stream = static_cast<PulseAudioEngine*>(self)->stream_;
        // PulseAudio also calls back with null info, at the end of the answer or on failure. The
        // stream may have ended while the query was under way.
        if (!info || info->monitor_of_sink == PA_INVALID_INDEX || !stream.isLive()) return;
        // The stream may have moved again since the question was asked, and an answer about an
        // earlier device must not end it.
        if (stream.device() != info->name) return;
        stream.end("the default source moved to " + std::string(info->name) +
                   ", the monitor of a sink");
      },
      this));
}

}  // namespace mivex
