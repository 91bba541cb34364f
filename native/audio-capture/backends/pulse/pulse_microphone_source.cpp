/*
 * Turns one input source into float fragments and state events for its callbacks. start() takes a
 * connection, looks the source up, announces its format, opens the stream and names the device it
 * landed on; a failure at any step goes through stop() and returns the error. From then on the
 * loop thread delivers data, moves and losses, while the worker takes the loop lock for each call
 * on the open stream. chosen() decides throughout whether the stream is pinned to a source or
 * follows the server's default.
 */
#include "backends/pulse/pulse_microphone_source.h"

#include <utility>

namespace mivex {
namespace {

// The device's own rate and channels, as floats: the core converts from there.
pa_sample_spec floatFormatOf(const SourceDetails& source) {
  return {PA_SAMPLE_FLOAT32NE, source.rate, static_cast<uint8_t>(source.channels)};
}

}  // namespace

// stream_ is built by its initializer in the class, which reads fragmentMs_, so fragmentMs_ has to
// stay declared before it.
PulseMicrophoneSource::PulseMicrophoneSource(std::shared_ptr<SharedConnection> share,
                                             std::string device, SourceCallbacks callbacks,
                                             uint32_t fragmentMs)
    : share_(std::move(share)),
      named_(std::move(device)),
      callbacks_(std::move(callbacks)),
      fragmentMs_(fragmentMs) {}

PulseMicrophoneSource::~PulseMicrophoneSource() {
  stop();
}

std::optional<PlatformError> PulseMicrophoneSource::start() {
  // A second start() while connected succeeds and sends no events.
  if (connection_) return std::nullopt;
  PlatformError error;
  connection_ = share_->acquire(error);
  if (connection_) {
    if (auto source = resolveSource(error)) {
      // Written without the lock because no stream is open yet to read it. The event goes out
      // before the stream opens, so the receiver knows the format before the first data.
      format_ = {SampleFormat::float32, source->rate, source->channels};
      callbacks_.state(SourceEvent::formatChanged(format_));
      if (openStream(*source, error)) {
        if (auto device = startedDevice(*source, error)) {
          callbacks_.state(SourceEvent::started(std::move(*device)));
          return std::nullopt;
        }
      }
    }
  }
  stop();
  return error;
}

// Empty means that the default is followed. With named_ empty this reads connection_, so it may be
// called only while connected.
const std::string& PulseMicrophoneSource::chosen() const {
  return named_.empty() ? connection_->chosenSource() : named_;
}

std::optional<SourceDetails> PulseMicrophoneSource::resolveSource(PlatformError& error) {
  // Both queries below share this deadline, so together they get 3 s, not 3 s each.
  const pa_usec_t deadline = PulseConnection::deadline();
  if (!chosen().empty()) {
    auto source = querySource(*connection_, chosen(), deadline, error);
    // The prefix is added only when the variable made the choice, to show which setting names the
    // bad source.
    if (!source && named_.empty()) error.description = "PULSE_SOURCE: " + error.description;
    return source;
  }
  auto defaults = queryServerDefaults(*connection_, deadline, error);
  if (!defaults) return std::nullopt;
  if (defaults->sourceName.empty()) {
    // The kind lets callers tell a machine without a microphone from a failed query.
    error = {"no default source", PlatformError::Kind::noDevice};
    return std::nullopt;
  }
  return querySource(*connection_, defaults->sourceName, deadline, error);
}

std::optional<PlatformError> PulseMicrophoneSource::refusal(const SourceDetails& source) const {
  if (source.isMonitor) {
    // The text says who picked the source: the server's default, PULSE_SOURCE or the caller.
    const std::string which = chosen().empty() ? "the default source " + source.name
                              : named_.empty()
                                  ? "the source " + source.name + " that PULSE_SOURCE names"
                                  : "the source " + source.name;
    return PlatformError{which + " is the monitor of a sink, not a microphone"};
  }
  const pa_sample_spec format = floatFormatOf(source);
  // The wide count is tested first: 258 channels would shrink to 2 in the spec's uint8_t and pass
  // as valid. The spec check also refuses zero channels, which onFragment() divides by.
  if (source.channels > PA_CHANNELS_MAX || !pa_sample_spec_valid(&format))
    return PlatformError{"unsupported input format"};
  return std::nullopt;
}

bool PulseMicrophoneSource::openStream(const SourceDetails& source, PlatformError& error) {
  if (auto refused = refusal(source)) {
    error = std::move(*refused);
    return false;
  }
  // Taken before the lock, so time spent waiting for the lock counts too.
  const pa_usec_t deadline = PulseConnection::deadline();
  PulseConnection::Lock lock(*connection_);
  const pa_sample_spec format = floatFormatOf(source);
  // A channel map has to agree with the sample spec on the channel count; one that does not is
  // left out.
  const pa_channel_map* map =
      source.channelMap.channels == format.channels ? &source.channelMap : nullptr;
  // A chosen source stays chosen (DONT_MOVE); without one the server moves the stream
  // along with its default.
  const bool ok = chosen().empty() ? stream_.open(*connection_, nullptr, source.name, format, map,
                                                  PA_STREAM_NOFLAGS, error)
                                   : stream_.open(*connection_, chosen().c_str(), source.name,
                                                  format, map, PA_STREAM_DONT_MOVE, error);
  if (ok) {
    if (auto failure = stream_.awaitReady(deadline)) {
      error = std::move(*failure);
    } else {
      return true;
    }
  }
  stream_.close();
  return false;
}

// A stream that follows the default goes where the server puts it: a default changed
// during the set-up is followed and named, and refused only when it is a monitor.
std::optional<SourceDevice> PulseMicrophoneSource::startedDevice(const SourceDetails& asked,
                                                                 PlatformError& error) {
  std::string device;
  {
    // The lock covers only the copy of the name, which the loop thread may change; the query below
    // runs without it, as in resolveSource().
    PulseConnection::Lock lock(*connection_);
    device = stream_.device();
  }
  if (device == asked.name) return SourceDevice{asked.name, asked.description};
  auto source = querySource(*connection_, device, PulseConnection::deadline(), error);
  if (source && !source->isMonitor) return SourceDevice{source->name, source->description};
  // A source that gets here is a monitor, so refusal() surely returns an error to dereference.
  // When the query itself failed, error is already set.
  if (source) error = *refusal(*source);
  return std::nullopt;
}

// Under the loop lock, so a data call still running finishes first and none follows.
void PulseMicrophoneSource::stop() {
  stream_.halt();
  if (connection_) {
    PulseConnection::Lock lock(*connection_);
    stream_.close();
  }
  // Comes after the block above because the Lock still uses the loop when it unlocks, and this may
  // drop the last reference to the connection.
  connection_.reset();
}

// This and the four methods after it do nothing without a connection, since there is then no loop
// lock to take; undelivered() gives zero.
void PulseMicrophoneSource::markEnd() {
  if (!connection_) return;
  PulseConnection::Lock lock(*connection_);
  stream_.markEnd();
}

void PulseMicrophoneSource::awaitEnd() {
  if (!connection_) return;
  PulseConnection::Lock lock(*connection_);
  stream_.awaitEnd();
}

void PulseMicrophoneSource::resumeAfterEnd() {
  if (!connection_) return;
  PulseConnection::Lock lock(*connection_);
  stream_.resumeAfterEnd();
}

void PulseMicrophoneSource::setIdle(bool idle) {
  if (!connection_) return;
  PulseConnection::Lock lock(*connection_);
  stream_.setIdle(idle);
}

std::chrono::microseconds PulseMicrophoneSource::undelivered() {
  if (!connection_) return {};
  PulseConnection::Lock lock(*connection_);
  // An unknown amount also reads as zero, so zero does not prove that nothing is waiting.
  return std::chrono::microseconds{stream_.undelivered().value_or(0)};
}

void PulseMicrophoneSource::onFragment(const uint8_t* fragment, size_t bytes, uint64_t lostFrames) {
  // A frame is one float per channel: 7680 bytes of stereo are 7680 / 8 = 960 frames, 20 ms at
  // 48000 Hz.
  const auto frames = static_cast<uint32_t>(bytes / (sizeof(float) * format_.channels));
  callbacks_.data({format_, fragment, frames, lostFrames});
}

void PulseMicrophoneSource::onLost(const std::string& description, bool serverGone) {
  callbacks_.state(serverGone ? SourceEvent::serverLost(description)
                              : SourceEvent::lost(description));
}

// The stream follows the default source; a monitor there would mix system audio in twice.
void PulseMicrophoneSource::onMoved(const std::string& device) {
  // The query is not waited for: the loop thread has to read the reply itself, so waiting on it
  // would never end.
  stream_.track(pa_context_get_source_info_by_name(
      connection_->context(), device.c_str(),
      [](pa_context*, const pa_source_info* info, int, void* self) {
        auto* source = static_cast<PulseMicrophoneSource*>(self);
        auto& stream = source->stream_;
        // libpulse also calls this with a null info, at the end of the list or on an error. The
        // name check drops late replies: if the stream moved to B and then to C, the answer about
        // B is ignored.
        if (!info || !stream.isLive() || stream.device() != info->name) return;
        if (info->monitor_of_sink == PA_INVALID_INDEX) {
          // No formatChanged goes with it: the stream keeps the sample spec it was opened with,
          // and the server converts the new source to that.
          source->callbacks_.state(
              SourceEvent::deviceChanged({info->name, info->description ? info->description : ""}));
          return;
        }
        stream.end("the default source moved to " + std::string(info->name) +
                   ", the monitor of a sink");
      },
      this));
}

}  // namespace mivex
