#include "backends/pulse/pulse_monitor_source.h"

#include <algorithm>
#include <utility>

namespace mivex {
namespace {

// What the monitor is recorded as; the server converts the sink's own format to it.
constexpr StreamFormat kMonitorFormat{SampleFormat::float32, 48000, 2};

// Both servers stand this null sink in when no output exists; it plays nowhere.
constexpr const char* kPlaceholderSink = "auto_null";
// While falling back the server is asked for its default this often: the event that
// names the fallback may have come before the stream ended.
constexpr pa_usec_t kFallbackPollUsec = 100 * PA_USEC_PER_MSEC;

}  // namespace

// A monitor carries everything its sink plays, so no one process can be left out of it;
// the tool itself plays nothing, so leaving out its own playback changes nothing.
PulseMonitorSource::PulseMonitorSource(std::shared_ptr<SharedConnection> share, std::string sink,
                                       SourceCallbacks callbacks, uint32_t fragmentMs)
    : share_(std::move(share)),
      named_(std::move(sink)),
      callbacks_(std::move(callbacks)),
      fragmentMs_(fragmentMs) {}

PulseMonitorSource::~PulseMonitorSource() {
  stop();
}

std::optional<PlatformError> PulseMonitorSource::start() {
  if (connection_) return std::nullopt;
  PlatformError error;
  connection_ = share_->acquire(error);
  if (connection_) {
    if (auto sink = chooseSink(error)) {
      callbacks_.state(SourceEvent::formatChanged(kMonitorFormat));
      if (connect(*sink, error)) {
        callbacks_.state(SourceEvent::started({sink->name, sink->description}));
        return std::nullopt;
      }
    }
  }
  stop();
  return error;
}

// The sink named or the default one, else the first that plays somewhere.
std::optional<SinkDetails> PulseMonitorSource::chooseSink(PlatformError& error) {
  const pa_usec_t deadline = PulseConnection::deadline();
  auto sinks = querySinks(*connection_, deadline, error);
  if (!sinks) return std::nullopt;
  const std::string& chosen = named_.empty() ? connection_->chosenSink() : named_;
  std::string leading = chosen;
  if (chosen.empty()) {
    auto defaults = queryServerDefaults(*connection_, deadline, error);
    if (!defaults) return std::nullopt;
    leading = defaults->sinkName;
  } else if (std::none_of(sinks->begin(), sinks->end(),
                          [&](const SinkDetails& sink) { return sink.name == chosen; })) {
    error.description =
        (named_.empty() ? "PULSE_SINK: sink " : "sink ") + chosen + ": No such entity";
    return std::nullopt;
  }
  std::stable_partition(sinks->begin(), sinks->end(),
                        [&](const SinkDetails& sink) { return sink.name == leading; });
  for (auto& sink : *sinks)
    if (sink.name != kPlaceholderSink) return std::move(sink);
  error = {"no output device", PlatformError::Kind::noDevice};
  return std::nullopt;
}

bool PulseMonitorSource::connect(const SinkDetails& sink, PlatformError& error) {
  if (sink.monitorSourceName.empty()) {
    error.description = "sink " + sink.name + " has no monitor";
    return false;
  }
  const pa_usec_t deadline = PulseConnection::deadline();
  PulseConnection::Lock lock(*connection_);
  sinkName_ = sink.name;
  // The monitor's own name: the generic default-monitor alias may reach the microphone.
  // DONT_MOVE: when the sink goes away the server would otherwise rescue the stream
  // to some other source, the microphone included.
  const pa_sample_spec format{PA_SAMPLE_FLOAT32NE, kMonitorFormat.rate,
                              static_cast<uint8_t>(kMonitorFormat.channels)};
  const std::string& monitor = sink.monitorSourceName;
  client_ = connection_->systemContext(error);
  if (!client_ || !stream_.open(*connection_, monitor.c_str(), monitor, format, nullptr,
                                PA_STREAM_DONT_MOVE, error, client_))
    return false;
  if (auto failure = stream_.awaitReady(deadline)) {
    error = std::move(*failure);
    return false;
  }
  if (followsDefault()) {
    pa_context_set_subscribe_callback(client_, &PulseMonitorSource::onServerEvent, this);
    if (pa_operation* subscribing =
            pa_context_subscribe(client_, PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
      pa_operation_unref(subscribing);
  }
  return true;
}

void PulseMonitorSource::stop() {
  stream_.halt();
  if (connection_) {
    PulseConnection::Lock lock(*connection_);
    if (client_) pa_context_set_subscribe_callback(client_, nullptr, nullptr);
    client_ = nullptr;
    endFallback();
    stream_.close();
  }
  connection_.reset();
}

void PulseMonitorSource::markEnd() {
  if (!connection_) return;
  PulseConnection::Lock lock(*connection_);
  stream_.markEnd();
}

void PulseMonitorSource::awaitEnd() {
  if (!connection_) return;
  PulseConnection::Lock lock(*connection_);
  stream_.awaitEnd();
}

void PulseMonitorSource::resumeAfterEnd() {
  if (!connection_) return;
  PulseConnection::Lock lock(*connection_);
  stream_.resumeAfterEnd();
}

void PulseMonitorSource::setIdle(bool idle) {
  if (!connection_) return;
  PulseConnection::Lock lock(*connection_);
  stream_.setIdle(idle);
}

std::chrono::microseconds PulseMonitorSource::undelivered() {
  if (!connection_) return {};
  PulseConnection::Lock lock(*connection_);
  return std::chrono::microseconds{stream_.undelivered().value_or(0)};
}

void PulseMonitorSource::onFragment(const uint8_t* fragment, size_t bytes, uint64_t lostFrames) {
  const auto frames = static_cast<uint32_t>(bytes / (sizeof(float) * kMonitorFormat.channels));
  callbacks_.data({kMonitorFormat, fragment, frames, lostFrames});
}

void PulseMonitorSource::onLost(const std::string& description, bool serverGone) {
  callbacks_.state(serverGone ? SourceEvent::serverLost(description)
                              : SourceEvent::lost(description));
}

bool PulseMonitorSource::followsDefault() const {
  return named_.empty() && connection_->chosenSink().empty();
}

// The sink went away: the server falls back to another default, which the capture takes
// once the server names it, as it does a new default. A chosen sink is lost; it is taken
// back on its return.
bool PulseMonitorSource::followFallback(const std::string& description) {
  if (!followsDefault()) return false;
  fallingBack_ = description;
  fallbackDeadline_ = pa_context_rttime_new(
      connection_->context(), PulseConnection::deadline(),
      [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
        auto* capture = static_cast<PulseMonitorSource*>(self);
        const std::string why = capture->fallingBack_;
        capture->endFallback();
        capture->stream_.end(why);
      },
      this);
  fallbackPoll_ = pa_context_rttime_new(
      connection_->context(), pa_rtclock_now() + kFallbackPollUsec,
      [](pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self) {
        auto* capture = static_cast<PulseMonitorSource*>(self);
        capture->followDefaultSink();
        pa_context_rttime_restart(capture->connection_->context(), event,
                                  pa_rtclock_now() + kFallbackPollUsec);
      },
      this);
  followDefaultSink();
  return true;
}

void PulseMonitorSource::endFallback() {
  fallingBack_.clear();
  for (pa_time_event** event : {&fallbackDeadline_, &fallbackPoll_}) {
    if (!*event) continue;
    pa_threaded_mainloop_get_api(connection_->loop())->time_free(*event);
    *event = nullptr;
  }
}

void PulseMonitorSource::onServerEvent(pa_context*, pa_subscription_event_type_t type, uint32_t,
                                       void* self) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
    static_cast<PulseMonitorSource*>(self)->followDefaultSink();
}

// The default sink may have changed (headphones plugged in): record its monitor instead.
// The old stream cannot be moved (DONT_MOVE), so a new one replaces it.
void PulseMonitorSource::followDefaultSink() {
  stream_.track(pa_context_get_server_info(
      client_,
      [](pa_context* context, const pa_server_info* info, void* self) {
        auto* capture = static_cast<PulseMonitorSource*>(self);
        if (!info || !info->default_sink_name || !capture->stream_.isLive() ||
            capture->sinkName_ == info->default_sink_name)
          return;
        capture->stream_.track(pa_context_get_sink_info_by_name(
            context, info->default_sink_name,
            [](pa_context*, const pa_sink_info* sink, int, void* self) {
              auto* capture = static_cast<PulseMonitorSource*>(self);
              if (!sink || !capture->stream_.isLive() || capture->sinkName_ == sink->name) return;
              capture->switchTo(*detailsOf(*sink));
            },
            self));
      },
      this));
}

void PulseMonitorSource::switchTo(const SinkDetails& sink) {
  // The placeholder that stands in when no output is left plays nowhere. PipeWire names
  // it for a moment while its session manager picks the fallback, so the wait goes on:
  // a real sink named before the deadline is followed, else the deadline ends the stream.
  if (!fallingBack_.empty() && sink.name == kPlaceholderSink) return;
  endFallback();
  sinkName_ = sink.name;
  PlatformError error;
  if (sink.monitorSourceName.empty()) {
    error.description = "sink " + sink.name + " has no monitor";
  } else if (stream_.switchDevice(sink.monitorSourceName, error)) {
    callbacks_.state(SourceEvent::deviceChanged({sink.name, sink.description}));
    return;
  }
  stream_.end("cannot follow the default sink " + sink.name + ": " + error.description);
}

}  // namespace mivex
