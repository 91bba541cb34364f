#include "backends/pulse/record_stream.h"

#include <algorithm>

#include <pulse/rtclock.h>

#include "backends/pulse/stream_buffering.h"

namespace mivex {

RecordStream::RecordStream(Consumer& consumer, std::string label, uint32_t fragmentMs)
    : consumer_(consumer), label_(std::move(label)), fragmentMs_(fragmentMsFor(fragmentMs)) {}

bool RecordStream::open(PulseConnection& connection, const char* device,
                        const std::string& expectedDevice, const pa_sample_spec& sampleSpec,
                        const pa_channel_map* channelMap, pa_stream_flags_t flags,
                        PlatformError& error, pa_context* client) {
  close();
  connection_ = &connection;
  client_ = client ? client : connection.context();
  sampleSpec_ = sampleSpec;
  hasChannelMap_ = channelMap != nullptr;
  if (channelMap) channelMap_ = *channelMap;
  flags_ = flags;
  expectedDevice_ = expectedDevice;
  frameBytes_ = pa_frame_size(&sampleSpec);
  halted_ = false;
  const uint32_t fragment = fragmentFrames(sampleSpec.rate, fragmentMs_);
  const size_t fragmentBytes = fragment * frameBytes_;
  if (assembler_.blockBytes() != fragmentBytes) assembler_ = FrameAssembler(fragmentBytes);
  lostReported_ = false;
  followsDefault_ = device == nullptr;
  idle_ = false;
  // A hole or a drop of less than two fragments and the server's jitter is no loss.
  clock_ = DeliveryClock(sampleSpec.rate, 2 * fragment + sampleSpec.rate / 20);
  return connect(device, error);
}

bool RecordStream::connect(const char* device, PlatformError& error) {
  assembler_.reset();
  lostBytes_ = 0;
  takenBytes_ = 0;
  chunkOffset_ = 0;
  clock_.reset();
  end_ = End::none;
  stream_ =
      pa_stream_new(client_, label_.c_str(), &sampleSpec_, hasChannelMap_ ? &channelMap_ : nullptr);
  if (!stream_) {
    error.description = lastError();
    return false;
  }
  pa_stream_set_state_callback(stream_, &RecordStream::onState, this);
  pa_stream_set_read_callback(stream_, &RecordStream::onRead, this);
  pa_stream_set_moved_callback(stream_, &RecordStream::onMoved, this);
  resume_ =
      pa_context_rttime_new(connection_->context(), PA_USEC_INVALID, &RecordStream::onResume, this);
  beat_ = pa_context_rttime_new(connection_->context(), pa_rtclock_now() + DeliveryClock::kBeatUsec,
                                &RecordStream::onBeat, this);
  const pa_buffer_attr attr = bufferAttr();
  const auto flags = static_cast<pa_stream_flags_t>(flags_ | PA_STREAM_ADJUST_LATENCY);
  if (pa_stream_connect_record(stream_, device, &attr, flags) < 0) {
    error.description = lastError();
    disconnect();
    return false;
  }
  return true;
}

pa_buffer_attr RecordStream::bufferAttr() const {
  const size_t idleBytes = fragmentFrames(sampleSpec_.rate, kIdleFragmentMs) * frameBytes_;
  const size_t bytes =
      idle_ ? std::max(idleBytes, assembler_.blockBytes()) : assembler_.blockBytes();
  return recordBufferAttr(static_cast<uint32_t>(bytes), sampleSpec_);
}

std::optional<PlatformError> RecordStream::awaitReady(pa_usec_t deadline) {
  pa_stream* stream = stream_;
  const bool settled = connection_->waitUntil(
      [stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, deadline);
  if (pa_stream_get_state(stream) != PA_STREAM_READY) {
    return PlatformError{settled ? lastError() : "timed out starting the " + label_};
  }
  if (followsDefault_) {
    const char* device = pa_stream_get_device_name(stream);
    if (device) expectedDevice_ = device;
  }
  std::string mismatch = deviceMismatch();
  if (!mismatch.empty()) return PlatformError{std::move(mismatch)};
  live_ = true;
  return std::nullopt;
}

bool RecordStream::switchDevice(const std::string& device, PlatformError& error) {
  disconnect();
  followsDefault_ = false;
  expectedDevice_ = device;
  return connect(device.c_str(), error);
}

void RecordStream::end(const std::string& description, bool serverGone) {
  reportLost(description, serverGone);
  live_ = false;
  if (stream_) pa_stream_disconnect(stream_);
}

void RecordStream::close() {
  for (pa_operation* operation : operations_) {
    pa_operation_cancel(operation);
    pa_operation_unref(operation);
  }
  operations_.clear();
  live_ = false;
  disconnect();
}

// The server finishes a disconnect on its own; nothing waits for it.
void RecordStream::disconnect() {
  for (pa_time_event** event : {&resume_, &beat_}) {
    if (!*event) continue;
    pa_threaded_mainloop_get_api(connection_->loop())->time_free(*event);
    *event = nullptr;
  }
  if (!stream_) return;
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_moved_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void RecordStream::track(pa_operation* operation) {
  if (!operation) return;
  std::erase_if(operations_, [](pa_operation* done) {
    if (pa_operation_get_state(done) == PA_OPERATION_RUNNING) return false;
    pa_operation_unref(done);
    return true;
  });
  operations_.push_back(operation);
}

void RecordStream::reportLost(const std::string& description, bool serverGone) {
  if (lostReported_) return;
  lostReported_ = true;
  connection_->tellLoss(
      [this, description, serverGone] { consumer_.onLost(description, serverGone); });
}

namespace {

// The loop sleeps this long, without its lock, when a waiting thread should get it.
constexpr pa_usec_t kYieldUsec = 1000;

// How long STOP waits beyond the audio in flight for a source that went quiet, or for the
// server's answer.
constexpr pa_usec_t kEndPatience = 500 * PA_USEC_PER_MSEC;
// How long a START waits for the server to tell what it still holds.
constexpr pa_usec_t kAnswerPatience = 250 * PA_USEC_PER_MSEC;

}  // namespace

void RecordStream::setIdle(bool idle) {
  if (!live_ || !stream_ || idle == idle_) return;
  idle_ = idle;
  const pa_buffer_attr attr = bufferAttr();
  track(pa_stream_set_buffer_attr(stream_, &attr, nullptr, nullptr));
}

// The latency counts from what was read (dropped) to the newest sample the device has
// captured; of what was read since, the fragment begun is not handed on yet either.
// Asked after a setIdle(false), the answer comes with the new fragment in force.
std::optional<pa_usec_t> RecordStream::undelivered() {
  if (!live_ || !stream_) return std::nullopt;
  pa_operation* asking = pa_stream_update_timing_info(stream_, &RecordStream::onAnswer, this);
  if (!asking) return std::nullopt;
  pa_operation_ref(asking);  // track() may let go of it while this waits
  track(asking);
  connection_->waitUntil(
      [this, asking] { return pa_operation_get_state(asking) != PA_OPERATION_RUNNING || !live_; },
      pa_rtclock_now() + kAnswerPatience);
  const bool answered = pa_operation_get_state(asking) == PA_OPERATION_DONE;
  pa_operation_unref(asking);
  pa_usec_t latency = 0;
  int negative = 0;
  if (!answered || !live_ || !stream_ || pa_stream_get_latency(stream_, &latency, &negative) != 0 ||
      negative)
    return std::nullopt;
  const uint64_t waiting = pa_usec_to_bytes(latency, &sampleSpec_) + assembler_.filled();
  return pa_bytes_to_usec(waiting - std::min<uint64_t>(waiting, chunkOffset_), &sampleSpec_);
}

void RecordStream::markEnd() {
  if (!live_ || !stream_ || end_ != End::none) return;
  end_ = End::asked;
  endDeadline_ = pa_rtclock_now() + kEndPatience;
  pa_operation* asking = pa_stream_update_timing_info(stream_, &RecordStream::onTiming, this);
  if (!asking) {
    end_ = End::none;
    return;
  }
  track(asking);
}

// The latency counts from what was read (dropped) to the newest sample the device has
// captured; without an answer only what already arrived is taken. The end is the end of
// the fragment that this begins: what the server holds between its source and its
// queue (a busy server's own hops) is not in the latency it tells.
void RecordStream::onEndKnown(bool success) {
  if (end_ != End::asked) return;
  pa_usec_t latency = 0;
  int negative = 0;
  if (!success || pa_stream_get_latency(stream_, &latency, &negative) != 0 || negative) latency = 0;
  const uint64_t captured = takenBytes_ - chunkOffset_ + pa_usec_to_bytes(latency, &sampleSpec_);
  const uint64_t fragment = assembler_.blockBytes();
  endBytes_ = (captured + fragment - 1) / fragment * fragment;
  end_ = End::known;
  endDeadline_ = pa_rtclock_now() + latency + kEndPatience;
  connection_->signal();
  // What already waits in the stream's queue is read now, not with the next arrival.
  const size_t readable = pa_stream_readable_size(stream_);
  if (readable != static_cast<size_t>(-1)) read(readable);
  if (end_ == End::known && takenBytes_ >= endBytes_) reachEnd();
}

// A source that went quiet has its fragment begun handed on here, on the command worker
// under the loop lock, so still one delivery at a time.
void RecordStream::awaitEnd() {
  if (end_ == End::none || !stream_) return;
  connection_->waitUntil([this] { return end_ != End::asked || !live_; }, endDeadline_);
  connection_->waitUntil([this] { return end_ == End::reached || !live_; }, endDeadline_);
  if (live_ && end_ != End::reached) reachEnd();
}

void RecordStream::resumeAfterEnd() {
  if (end_ == End::none || !stream_) return;
  end_ = End::none;
  pa_context_rttime_restart(connection_->context(), resume_, pa_rtclock_now());
}

void RecordStream::reachEnd() {
  end_ = End::reached;
  assembler_.flush([this](const uint8_t* fragment, size_t bytes) { handOn(fragment, bytes); });
  connection_->signal();
}

void RecordStream::handOn(const uint8_t* fragment, size_t bytes) {
  const uint64_t lost = lostBytes_ / frameBytes_;
  lostBytes_ %= frameBytes_;
  consumer_.onFragment(fragment, bytes, lost);
}

size_t RecordStream::untilEnd(size_t available) const {
  if (end_ != End::known) return available;
  return static_cast<size_t>(std::min<uint64_t>(available, endBytes_ - takenBytes_));
}

void RecordStream::take(const uint8_t* data, size_t count) {
  if (!data) lostBytes_ += count;
  takenBytes_ += count;
  assembler_.append(data, count,
                    [this](const uint8_t* fragment) { handOn(fragment, assembler_.blockBytes()); });
}

// A hole (no data, a length) is what the server could not deliver: silence stands in
// for it and it is counted into the next fragment. A thread waiting for the loop lock
// (a stop, a query) gets it between two fragments; the rest is read on the next turn of
// the loop, so a backlog never holds a stop for longer than the consumer's one call.
// Nothing arrives while the loop thread is in here, so reading what was readable when
// it came in leaves nothing behind, without a last peek to find the queue empty.
void RecordStream::read(size_t readable) {
  const pa_usec_t now = pa_rtclock_now();
  noteTurn(now);
  // A delivery is a turn too: the beat comes only when none has for that long.
  if (beat_)
    pa_context_rttime_restart(connection_->context(), beat_, now + DeliveryClock::kBeatUsec);
  const void* data = nullptr;
  size_t size = 0;
  // Until awaitReady() returns, what arrives waits in the stream's queue.
  while (readable > 0 && live_ && !halted_ && stream_ && end_ != End::reached) {
    if (connection_->lockWanted()) {
      pa_context_rttime_restart(connection_->context(), resume_, pa_rtclock_now() + kYieldUsec);
      return;
    }
    if (pa_stream_peek(stream_, &data, &size) != 0 || size == 0) return;
    // At most one fragment a turn: peek hands the same chunk again until it is dropped.
    const size_t count = untilEnd(std::min(size - chunkOffset_, assembler_.blockBytes()));
    take(data ? static_cast<const uint8_t*>(data) + chunkOffset_ : nullptr, count);
    chunkOffset_ += count;
    readable -= std::min(readable, count);
    if (end_ == End::known && takenBytes_ >= endBytes_) return reachEnd();
    if (chunkOffset_ == size) {
      pa_stream_drop(stream_);
      chunkOffset_ = 0;
    }
  }
}

void RecordStream::noteTurn(pa_usec_t now) {
  if (!live_ || halted_) return;
  const uint64_t dropped = clock_.observe(now, takenBytes_ / frameBytes_);
  lostBytes_ += dropped * frameBytes_;
}

void RecordStream::onStateChange() {
  connection_->signal();
  if (!live_) return;
  const pa_stream_state_t state = pa_stream_get_state(stream_);
  if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) {
    // A lost connection fails every stream on it.
    if (!connection_->isReady()) {
      connection_->endClients(
          [this] { end("audio server connection ended: " + connection_->lastError(), true); });
      return;
    }
    std::string description = label_ + " stream ended: " + lastError();
    disconnect();
    if (!consumer_.followFallback(description)) end(description);
    return;
  }
  // Only a switched stream gets ready while live, and it names its device.
  if (state != PA_STREAM_READY) return;
  std::string mismatch = deviceMismatch();
  if (!mismatch.empty()) end(mismatch);
}

std::string RecordStream::lastError() const {
  return pa_strerror(pa_context_errno(client_));
}

// Some servers fall back to another device without a word.
std::string RecordStream::deviceMismatch() const {
  const char* device = pa_stream_get_device_name(stream_);
  if (device && expectedDevice_ == device) return "";
  return "the server connected " + std::string(device ? device : "(none)") + " instead of " +
         expectedDevice_;
}

void RecordStream::onRead(pa_stream*, size_t readable, void* self) {
  static_cast<RecordStream*>(self)->read(readable);
}

void RecordStream::onState(pa_stream*, void* self) {
  static_cast<RecordStream*>(self)->onStateChange();
}

void RecordStream::onBeat(pa_mainloop_api*, pa_time_event* event, const struct timeval*,
                          void* self) {
  auto* record = static_cast<RecordStream*>(self);
  const pa_usec_t now = pa_rtclock_now();
  record->noteTurn(now);
  pa_context_rttime_restart(record->connection_->context(), event, now + DeliveryClock::kBeatUsec);
}

void RecordStream::onAnswer(pa_stream*, int, void* self) {
  static_cast<RecordStream*>(self)->connection_->signal();
}

void RecordStream::onTiming(pa_stream*, int success, void* self) {
  static_cast<RecordStream*>(self)->onEndKnown(success != 0);
}

void RecordStream::onResume(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
  auto* record = static_cast<RecordStream*>(self);
  if (!record->stream_) return;
  const size_t readable = pa_stream_readable_size(record->stream_);
  if (readable != static_cast<size_t>(-1)) record->read(readable);
}

// Only a stream that follows the default moves; it is then where the server wants it.
void RecordStream::onMoved(pa_stream* stream, void* self) {
  const char* device = pa_stream_get_device_name(stream);
  if (!device) return;
  auto* record = static_cast<RecordStream*>(self);
  record->expectedDevice_ = device;
  record->consumer_.onMoved(record->expectedDevice_);
}

}  // namespace mivex
