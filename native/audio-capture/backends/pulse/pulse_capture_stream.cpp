/*
 * Records what a sink plays by opening a PulseAudio record stream on its monitor, and passes each
 * fragment to the audio output as a media sample. startCapture() connects, waits for the stream
 * and, unless a sink was chosen, subscribes to server events. Such an event starts a chain on the
 * loop thread: server info, then sink info, then switchTo(), which changes the stream to the new
 * monitor or ends it. stopCapture(), a failed start and the destructor all go through shutDown().
 */
#include "backends/pulse/pulse_capture_stream.h"

namespace mivex {
namespace {

pa_sample_spec sampleSpecOf(const StreamConfiguration& configuration) {
  // Checked before the casts, since a channel count of 257 would turn into 1 in a uint8_t. The
  // constructor cannot return an error, so an unusable configuration becomes an invalid spec that
  // connect() refuses.
  const bool fits = configuration.sampleRate > 0 && configuration.sampleRate <= PA_RATE_MAX &&
                    configuration.channelCount > 0 && configuration.channelCount <= PA_CHANNELS_MAX;
  if (!fits) return pa_sample_spec{PA_SAMPLE_INVALID, 0, 0};
  return pa_sample_spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(configuration.sampleRate),
                        static_cast<uint8_t>(configuration.channelCount)};
}

// Samples are interleaved and a packet is one frame, so both sizes are equal: two channels give 4
// × 2 = 8 bytes.
AudioStreamBasicDescription formatOf(const pa_sample_spec& sampleSpec) {
  AudioStreamBasicDescription format;
  format.mSampleRate = sampleSpec.rate;
  format.mFormatID = kAudioFormatLinearPCM;
  format.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  format.mBytesPerFrame = sizeof(float) * sampleSpec.channels;
  format.mBytesPerPacket = format.mBytesPerFrame;
  format.mFramesPerPacket = 1;
  format.mChannelsPerFrame = sampleSpec.channels;
  format.mBitsPerChannel = 32;
  return format;
}

}  // namespace

PulseCaptureStream::PulseCaptureStream(std::shared_ptr<SharedConnection> share,
                                       std::string sinkName,
                                       const StreamConfiguration& configuration)
    : share_(std::move(share)),
      initialSink_(std::move(sinkName)),
      sampleSpec_(sampleSpecOf(configuration)),
      format_(formatOf(sampleSpec_)) {}

PulseCaptureStream::~PulseCaptureStream() {
  shutDown();
}

// The queue is not used: samples are delivered on the loop thread, which is this
// stream's queue, one fragment at a time; another hop would only add a wake-up.
std::optional<PlatformError> PulseCaptureStream::addStreamOutput(
    std::shared_ptr<StreamOutput> output, StreamOutputType type, SerialQueue&) {
  // A monitor carries no picture, so a screen output never receives anything.
  if (type == StreamOutputType::audio) audioOutput_ = std::move(output);
  return std::nullopt;
}

void PulseCaptureStream::startCapture(CaptureCompletion completion) {
  PlatformError error;
  if (connect(error)) {
    completion(std::nullopt);
    return;
  }
  // connect() can fail at any stage and leaves what it had acquired. It is released before the
  // completion runs, so the caller hears of the failure with nothing left open.
  shutDown();
  completion(std::move(error));
}

void PulseCaptureStream::stopCapture(CaptureCompletion completion) {
  shutDown();
  completion(std::nullopt);
}

bool PulseCaptureStream::connect(PlatformError& error) {
  if (!pa_sample_spec_valid(&sampleSpec_)) {
    error.description = "unsupported system audio format";
    return false;
  }
  // One time limit covers both the sink query and the wait for the stream.
  const pa_usec_t deadline = PulseConnection::deadline();
  connection_ = share_->acquire(error);
  if (!connection_) return false;
  auto sink = querySink(*connection_, initialSink_, deadline, error);
  if (!sink) return false;
  if (sink->monitorSourceName.empty()) {
    error.description = "sink " + sink->name + " has no monitor";
    return false;
  }
  PulseConnection::Lock lock(*connection_);
  // Taken from the server's answer, because followDefaultSink() compares it with names that the
  // server reports. It is set under the loop lock, as the loop thread reads and changes it too.
  sinkName_ = sink->name;
  // The monitor's own name: the generic default-monitor alias may reach the microphone.
  // DONT_MOVE: when the sink goes away the server would otherwise rescue the stream
  // to some other source, the microphone included.
  const std::string& monitor = sink->monitorSourceName;
  if (!stream_.open(*connection_, monitor.c_str(), monitor, sampleSpec_, nullptr,
                    PA_STREAM_DONT_MOVE, error))
    return false;
  if (auto failure = stream_.awaitReady(deadline)) {
    error = std::move(*failure);
    return false;
  }
  // A chosen sink is kept whatever the default does, so only the other case listens for changes.
  if (connection_->chosenSink().empty()) {
    pa_context_set_subscribe_callback(connection_->context(), &PulseCaptureStream::onServerEvent,
                                      this);
    // If the request cannot be made, capture still starts but does not follow the default sink.
    // Dropping the reference does not cancel the request.
    if (pa_operation* subscribing = pa_context_subscribe(
            connection_->context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
      pa_operation_unref(subscribing);
  }
  return true;
}

void PulseCaptureStream::shutDown() {
  stream_.halt();
  if (connection_) {
    PulseConnection::Lock lock(*connection_);
    // Others may still hold the connection, so a callback left behind could be called with a
    // pointer to a destroyed object. Clearing it under the loop lock means none is running at that
    // moment.
    pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    stream_.close();
  }
  connection_.reset();
}

// The sample borrows the fragment's bytes and nothing is copied here. Frames lost are passed on
// with it, so the output can account for the gap.
void PulseCaptureStream::onFragment(const uint8_t* fragment, size_t bytes, uint64_t lostFrames) {
  if (!audioOutput_) return;
  MediaSample sample;
  sample.isValid = true;
  sample.streamDescription = format_;
  sample.hasDataBuffer = true;
  sample.data = fragment;
  sample.totalLength = bytes;
  sample.lostFrames = lostFrames;
  audioOutput_->didOutputSampleBuffer(sample, StreamOutputType::audio);
}

void PulseCaptureStream::onServerEvent(pa_context*, pa_subscription_event_type_t type, uint32_t,
                                       void* self) {
  // The type also carries the kind of event (new, change, remove), which the mask strips before
  // the comparison.
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
    static_cast<PulseCaptureStream*>(self)->followDefaultSink();
}

// The default sink may have changed (headphones plugged in): record its monitor instead.
// The old stream cannot be moved (DONT_MOVE), so a new one replaces it.
void PulseCaptureStream::followDefaultSink() {
  stream_.track(pa_context_get_server_info(
      connection_->context(),
      [](pa_context* context, const pa_server_info* info, void* self) {
        auto* capture = static_cast<PulseCaptureStream*>(self);
        // A server event does not say what changed; when the default sink is still the recorded
        // one, the chain stops here.
        if (!info || !info->default_sink_name || !capture->stream_.isLive() ||
            capture->sinkName_ == info->default_sink_name)
          return;
        // Server info gives only the sink's name, so a second query is needed to learn its
        // monitor.
        capture->stream_.track(pa_context_get_sink_info_by_name(
            context, info->default_sink_name,
            [](pa_context*, const pa_sink_info* sink, int, void* self) {
              auto* capture = static_cast<PulseCaptureStream*>(self);
              // Checked again because the stream may have ended or switched between the two
              // replies. A null sink marks the end of the answer or a failed query.
              if (!sink || !capture->stream_.isLive() || capture->sinkName_ == sink->name) return;
              capture->switchTo(*detailsOf(*sink));
            },
            self));
      },
      this));
}

void PulseCaptureStream::switchTo(const SinkDetails& sink) {
  // Recorded before the attempt, so a further reply that names this sink is ignored.
  sinkName_ = sink.name;
  PlatformError error;
  if (sink.monitorSourceName.empty()) {
    error.description = "sink " + sink.name + " has no monitor";
  } else if (stream_.switchDevice(sink.monitorSourceName, error)) {
    return;
  }
  // With no monitor or a failed switch, the stream ends with a reason instead of staying on a sink
  // that is no longer the default.
  stream_.end("cannot follow the default sink " + sink.name + ": " + error.description);
}

}  // namespace mivex
