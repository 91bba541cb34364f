#include "backends/pulse/pulse_audio_engine.h"

#include <pthread.h>

#include "backends/pulse/planar_buffer.h"
#include "backends/pulse/record_stream.h"
#include "backends/pulse/stream_buffering.h"
#include "core/status_log.h"

namespace mivex {
namespace {

// One second of fragments between the loop thread and a slow tap.
constexpr size_t kQueuedFragments = 50;

void runTap(BlockQueue& queue, uint32_t frames, uint32_t channels, const AudioTapBlock& block) {
  pthread_setname_np(pthread_self(), "mivex-mic-tap");
  std::vector<uint8_t> interleaved(queue.blockBytes());
  PlanarBuffer planar(frames, channels);
  while (queue.pop(interleaved.data())) {
    planar.fill(interleaved.data());
    block(planar.view());
  }
}

}  // namespace

PulseAudioEngine::~PulseAudioEngine() {
  stop();
}

AudioFormat PulseAudioEngine::outputFormat(int) {
  PlatformError error;
  if (!resolveSource(error)) return AudioFormat{0.0, 0, kCommonFormatFloat32, false};
  return AudioFormat{static_cast<double>(source_->rate), source_->channels, kCommonFormatFloat32,
                     false};
}

bool PulseAudioEngine::resolveSource(PlatformError& error) {
  if (connection_) {
    PulseConnection::Lock lock(*connection_);
    if (pa_context_get_state(connection_->context()) != PA_CONTEXT_READY) source_.reset();
  }
  if (source_) return true;
  connection_.reset();
  sourceError_.reset();
  const pa_usec_t deadline = PulseConnection::deadline();
  connection_ = PulseConnection::open("mivex microphone", error);
  std::optional<ServerDefaults> defaults;
  if (connection_) defaults = queryServerDefaults(*connection_, deadline, error);
  if (defaults && defaults->sourceName.empty()) error.description = "no default source";
  if (defaults && !defaults->sourceName.empty())
    source_ = querySource(*connection_, defaults->sourceName, deadline, error);
  if (!source_) {
    sourceError_ = error;
    connection_.reset();
  }
  return source_.has_value();
}

void PulseAudioEngine::installTap(int, uint32_t, const AudioFormat& format, AudioTapBlock block) {
  stopTapThread();
  tapFormat_ = format;
  tapBlock_ = std::move(block);
}

void PulseAudioEngine::removeTap(int) {
  stopTapThread();
  tapBlock_ = nullptr;
}

std::optional<PlatformError> PulseAudioEngine::start() {
  if (stream_) return std::nullopt;
  PlatformError error;
  // Reading the format failed just before: report why instead of waiting on the server again.
  if (sourceError_ && !connection_) {
    error = *sourceError_;
    sourceError_.reset();
    return error;
  }
  if (!resolveSource(error)) return error;
  if (source_->isMonitor) {
    error.description =
        "the default source " + source_->name + " is the monitor of a sink, not a microphone";
  } else if (tapFormat_.sampleRate <= 0 || tapFormat_.channelCount == 0 ||
             tapFormat_.channelCount > PA_CHANNELS_MAX || !tapBlock_) {
    error.description = "no tap with a usable format on the input";
  }
  if (error.description.empty() && openStream(error)) {
    startTapThread();
    return std::nullopt;
  }
  closeStream();
  return error;
}

bool PulseAudioEngine::openStream(PlatformError& error) {
  const uint32_t rate = static_cast<uint32_t>(tapFormat_.sampleRate);
  const pa_sample_spec sampleSpec{PA_SAMPLE_FLOAT32NE, rate,
                                  static_cast<uint8_t>(tapFormat_.channelCount)};
  if (!pa_sample_spec_valid(&sampleSpec)) {
    error.description = "unsupported input format";
    return false;
  }
  const uint32_t fragmentBytes =
      fragmentFrames(rate) * static_cast<uint32_t>(pa_frame_size(&sampleSpec));
  queue_ = std::make_unique<BlockQueue>(fragmentBytes, kQueuedFragments);
  const pa_usec_t deadline = PulseConnection::deadline();
  PulseConnection::Lock lock(*connection_);
  assembler_ = std::make_unique<FrameAssembler>(fragmentBytes);
  lostReported_ = false;
  // The source's own channel layout too, so that the server neither resamples nor remixes.
  const pa_channel_map* map =
      source_->channelMap.channels == sampleSpec.channels ? &source_->channelMap : nullptr;
  stream_ = pa_stream_new(connection_->context(), "microphone", &sampleSpec, map);
  if (!stream_) {
    error.description = connection_->lastError();
    return false;
  }
  pa_stream_set_state_callback(stream_, &PulseAudioEngine::onState, this);
  pa_stream_set_read_callback(stream_, &PulseAudioEngine::onRead, this);
  pa_stream_set_moved_callback(stream_, &PulseAudioEngine::onMoved, this);
  const pa_buffer_attr attr = recordBufferAttr(fragmentBytes);
  // No device and no DONT_MOVE: the server then moves the stream with the default.
  if (pa_stream_connect_record(stream_, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
    error.description = connection_->lastError();
    return false;
  }
  if (auto failure =
          awaitRecordStream(*connection_, stream_, source_->name, deadline, "the microphone")) {
    error = std::move(*failure);
    return false;
  }
  streaming_ = true;
  connection_->setLostHandler([this](const std::string& description) {
    reportLost("audio server connection ended: " + description);
  });
  return true;
}

void PulseAudioEngine::startTapThread() {
  tapThread_ = std::thread(runTap, std::ref(*queue_),
                           queue_->blockBytes() / (sizeof(float) * tapFormat_.channelCount),
                           tapFormat_.channelCount, tapBlock_);
}

void PulseAudioEngine::stopTapThread() {
  if (!tapThread_.joinable()) return;
  queue_->close();
  tapThread_.join();
}

void PulseAudioEngine::stop() {
  closeStream();
  stopTapThread();
  queue_.reset();
}

void PulseAudioEngine::closeStream() {
  if (connection_) {
    PulseConnection::Lock lock(*connection_);
    connection_->setLostHandler(nullptr);
    streaming_ = false;
    if (stream_) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_moved_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
  }
  // The next start connects anew and reads the default source again.
  connection_.reset();
  source_.reset();
  sourceError_.reset();
}

void PulseAudioEngine::reportLost(const std::string& description) {
  if (lostReported_) return;
  lostReported_ = true;
  log("warn", "mic_lost: " + description);
}

void PulseAudioEngine::onRead(pa_stream* stream, size_t, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  readChunks(stream, [engine](const uint8_t* data, size_t size) {
    engine->assembler_->append(data, size,
                               [engine](const uint8_t* block) { engine->queue_->tryPush(block); });
  });
}

void PulseAudioEngine::onState(pa_stream* stream, void* self) {
  auto* engine = static_cast<PulseAudioEngine*>(self);
  engine->connection_->signal();
  const pa_stream_state_t state = pa_stream_get_state(stream);
  if (engine->streaming_ && (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED))
    engine->reportLost("microphone stream ended: " + engine->connection_->lastError());
}

void PulseAudioEngine::onMoved(pa_stream* stream, void* self) {
  const char* device = pa_stream_get_device_name(stream);
  if (device) static_cast<PulseAudioEngine*>(self)->checkMovedSource(device);
}

// The stream follows the default source; a monitor there would mix system audio in twice.
void PulseAudioEngine::checkMovedSource(const std::string& name) {
  pa_operation* operation = pa_context_get_source_info_by_name(
      connection_->context(), name.c_str(),
      [](pa_context*, const pa_source_info* info, int, void* self) {
        auto* engine = static_cast<PulseAudioEngine*>(self);
        if (!info || info->monitor_of_sink == PA_INVALID_INDEX || !engine->stream_) return;
        const char* current = pa_stream_get_device_name(engine->stream_);
        if (!current || std::string(current) != info->name) return;
        engine->reportLost("the default source moved to " + std::string(info->name) +
                           ", the monitor of a sink");
        engine->streaming_ = false;
        pa_stream_disconnect(engine->stream_);
      },
      this);
  if (operation) pa_operation_unref(operation);
}

}  // namespace mivex
