#include "backends/pulse/pulse_capture_stream.h"

#include <vector>

#include "backends/pulse/record_stream.h"
#include "backends/pulse/server_queries.h"
#include "backends/pulse/stream_buffering.h"
#include "core/serial_queue.h"
#include "core/status_log.h"

namespace mivex {
namespace {

// One second of fragments may wait on the output queue; later ones are dropped.
constexpr size_t kMaxPendingDeliveries = 50;

pa_sample_spec sampleSpecOf(const StreamConfiguration& configuration) {
  const bool fits = configuration.sampleRate > 0 && configuration.sampleRate <= PA_RATE_MAX &&
                    configuration.channelCount > 0 && configuration.channelCount <= PA_CHANNELS_MAX;
  if (!fits) return pa_sample_spec{PA_SAMPLE_INVALID, 0, 0};
  return pa_sample_spec{PA_SAMPLE_FLOAT32NE, static_cast<uint32_t>(configuration.sampleRate),
                        static_cast<uint8_t>(configuration.channelCount)};
}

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

size_t fragmentBytesOf(const pa_sample_spec& sampleSpec) {
  if (!pa_sample_spec_valid(&sampleSpec)) return sizeof(float);
  return fragmentFrames(sampleSpec.rate) * pa_frame_size(&sampleSpec);
}

}  // namespace

PulseCaptureStream::PulseCaptureStream(std::string sinkName,
                                       const StreamConfiguration& configuration)
    : initialSink_(std::move(sinkName)),
      sampleSpec_(sampleSpecOf(configuration)),
      format_(formatOf(sampleSpec_)),
      assembler_(fragmentBytesOf(sampleSpec_)) {}

PulseCaptureStream::~PulseCaptureStream() {
  shutDown();
}

std::optional<PlatformError> PulseCaptureStream::addStreamOutput(
    std::shared_ptr<StreamOutput> output, StreamOutputType type, SerialQueue& queue) {
  // A monitor carries no picture, so a screen output never receives anything.
  if (type == StreamOutputType::audio) {
    audioOutput_ = std::move(output);
    audioQueue_ = &queue;
  }
  return std::nullopt;
}

void PulseCaptureStream::startCapture(CaptureCompletion completion) {
  PlatformError error;
  if (connect(error)) {
    completion(std::nullopt);
    return;
  }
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
  const pa_usec_t deadline = PulseConnection::deadline();
  connection_ = PulseConnection::open("mivex system audio", error);
  if (!connection_) return false;
  auto sink = querySink(*connection_, initialSink_, deadline, error);
  if (!sink) return false;
  delivering_->store(true);
  PulseConnection::Lock lock(*connection_);
  if (!openStream(sink->name, sink->monitorSourceName, error)) return false;
  if (auto failure =
          awaitRecordStream(*connection_, stream_, monitorName_, deadline, "system audio")) {
    error = std::move(*failure);
    return false;
  }
  pa_context_set_subscribe_callback(connection_->context(), &PulseCaptureStream::onServerEvent,
                                    this);
  if (pa_operation* subscribing = pa_context_subscribe(
          connection_->context(), PA_SUBSCRIPTION_MASK_SERVER, nullptr, nullptr))
    pa_operation_unref(subscribing);
  streaming_ = true;
  lostReported_ = false;
  connection_->setLostHandler([this](const std::string& description) {
    reportLost("audio server connection ended: " + description);
  });
  return true;
}

// REQUIRES: loop lock held.
bool PulseCaptureStream::openStream(const std::string& sinkName, const std::string& monitorName,
                                    PlatformError& error) {
  sinkName_ = sinkName;
  // The monitor's own name: the generic default-monitor alias may reach the microphone.
  monitorName_ = monitorName;
  assembler_.reset();
  if (monitorName.empty()) {
    error.description = "sink " + sinkName + " has no monitor";
    return false;
  }
  stream_ = pa_stream_new(connection_->context(), "system audio", &sampleSpec_, nullptr);
  if (!stream_) {
    error.description = connection_->lastError();
    return false;
  }
  pa_stream_set_state_callback(stream_, &PulseCaptureStream::onState, this);
  pa_stream_set_read_callback(stream_, &PulseCaptureStream::onRead, this);
  const pa_buffer_attr attr = recordBufferAttr(static_cast<uint32_t>(assembler_.blockBytes()));
  // DONT_MOVE: when the sink goes away the server would otherwise rescue the stream
  // to some other source, the microphone included.
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_DONT_MOVE | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(stream_, monitorName.c_str(), &attr, flags) < 0) {
    error.description = connection_->lastError();
    return false;
  }
  return true;
}

// REQUIRES: loop lock held.
void PulseCaptureStream::closeStream() {
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void PulseCaptureStream::shutDown() {
  delivering_->store(false);
  if (connection_) {
    PulseConnection::Lock lock(*connection_);
    connection_->setLostHandler(nullptr);
    pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    streaming_ = false;
    if (stream_ && PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      connection_->waitUntil([this] { return !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)); },
                             PulseConnection::deadline());
    }
    closeStream();
  }
  connection_.reset();
  // A delivery already running finishes before the stop completes.
  if (audioQueue_) audioQueue_->drain();
}

void PulseCaptureStream::deliver(const uint8_t* block) {
  if (!audioOutput_) return;
  auto bytes = std::make_shared<const std::vector<uint8_t>>(block, block + assembler_.blockBytes());
  audioQueue_->tryAsync(
      [output = audioOutput_, bytes, format = format_, delivering = delivering_] {
        if (!delivering->load()) return;
        MediaSample sample;
        sample.isValid = true;
        sample.streamDescription = format;
        sample.hasDataBuffer = true;
        sample.data = bytes->data();
        sample.totalLength = bytes->size();
        output->didOutputSampleBuffer(sample, StreamOutputType::audio);
      },
      kMaxPendingDeliveries);
}

void PulseCaptureStream::reportLost(const std::string& description) {
  if (lostReported_) return;
  lostReported_ = true;
  log("warn", "system_audio_lost: " + description);
}

void PulseCaptureStream::onRead(pa_stream* stream, size_t, void* self) {
  auto* capture = static_cast<PulseCaptureStream*>(self);
  readChunks(stream, [capture](const uint8_t* data, size_t size) {
    capture->assembler_.append(data, size,
                               [capture](const uint8_t* block) { capture->deliver(block); });
  });
}

void PulseCaptureStream::onState(pa_stream* stream, void* self) {
  auto* capture = static_cast<PulseCaptureStream*>(self);
  capture->connection_->signal();
  if (!capture->streaming_) return;
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    capture->reportLost("system audio stream ended: " + capture->connection_->lastError());
    return;
  }
  if (state != PA_STREAM_READY) return;
  const std::string mismatch = deviceMismatch(stream, capture->monitorName_);
  if (!mismatch.empty()) {
    capture->reportLost(mismatch);
    capture->streaming_ = false;
    pa_stream_disconnect(stream);
  }
}

void PulseCaptureStream::onServerEvent(pa_context*, pa_subscription_event_type_t type, uint32_t,
                                       void* self) {
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SERVER)
    static_cast<PulseCaptureStream*>(self)->followDefaultSink();
}

// The default sink may have changed (headphones plugged in): record its monitor instead.
void PulseCaptureStream::followDefaultSink() {
  pa_operation* operation = pa_context_get_server_info(
      connection_->context(),
      [](pa_context* context, const pa_server_info* info, void* self) {
        auto* capture = static_cast<PulseCaptureStream*>(self);
        if (!info || !info->default_sink_name || !capture->streaming_ ||
            capture->sinkName_ == info->default_sink_name)
          return;
        pa_operation* lookup = pa_context_get_sink_info_by_name(
            context, info->default_sink_name,
            [](pa_context*, const pa_sink_info* sink, int, void* self) {
              auto* capture = static_cast<PulseCaptureStream*>(self);
              if (sink && capture->streaming_ && capture->sinkName_ != sink->name) {
                const SinkDetails details = sinkDetailsOf(*sink);
                capture->switchTo(details.name, details.monitorSourceName);
              }
            },
            self);
        if (lookup) pa_operation_unref(lookup);
      },
      this);
  if (operation) pa_operation_unref(operation);
}

// The old stream cannot be moved (DONT_MOVE), so a new one replaces it.
void PulseCaptureStream::switchTo(const std::string& sinkName, const std::string& monitorName) {
  closeStream();
  PlatformError error;
  if (!openStream(sinkName, monitorName, error)) {
    closeStream();
    reportLost("cannot follow the default sink " + sinkName + ": " + error.description);
    streaming_ = false;
  }
}

}  // namespace mivex
