#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/pulse/delivery_clock.h"
#include "backends/pulse/frame_assembler.h"
#include "backends/pulse/pulse_connection.h"

namespace mivex {

// One record stream of whole 20 ms fragments, as the microphone and system audio both
// use it. The consumer's work runs in the read callback itself, on the loop thread, with
// no copy of whole fragments and no hop to another thread: while it works the stream
// is not read, and the server's buffer (maxlength) holds what arrives meanwhile.
//
// Every member but halt() REQUIRES the loop lock: the command worker takes it,
// callbacks run with it held. close() clears every callback, so after it returns the
// consumer is never called again.
class RecordStream {
 public:
  class Consumer {
   public:
    // One fragment, valid during the call; lostFrames were lost just before it.
    virtual void onFragment(const uint8_t* fragment, size_t bytes, uint64_t lostFrames) = 0;
    // The server moved the stream to this device.
    virtual void onMoved(const std::string& device) { (void)device; }
    // The stream's device went away while the server stays (description: why the stream
    // ended). True: the consumer moves the stream to where the server now falls back
    // (switchDevice, or end() when it cannot); false: the stream is reported lost.
    virtual bool followFallback(const std::string& description) {
      (void)description;
      return false;
    }
    // The stream ended by itself; called once. serverGone: the connection ended with it.
    virtual void onLost(const std::string& description, bool serverGone) = 0;

   protected:
    ~Consumer() = default;
  };

  // label names the stream in lost reports ("microphone"); fragmentMs: the fragment the
  // owner wants (0: kFragmentMs), unless MIVEX_AUDIO_FRAGMENT_MS names one.
  RecordStream(Consumer& consumer, std::string label, uint32_t fragmentMs = 0);
  // Its owner closes it, under the loop lock, before it goes.
  ~RecordStream() = default;
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;

  // Connects to device and expects the server to put the stream on expectedDevice;
  // nullptr: the server's default, followed when it changes, wherever the server puts it
  // (the default may change before the stream is ready). The stream goes on client, one
  // of the connection's contexts (nullptr: its own).
  bool open(PulseConnection& connection, const char* device, const std::string& expectedDevice,
            const pa_sample_spec& sampleSpec, const pa_channel_map* channelMap,
            pa_stream_flags_t flags, PlatformError& error, pa_context* client = nullptr);
  // Waits until the stream runs on the expected device; from then on its end is
  // reported as lost. On the command worker only.
  std::optional<PlatformError> awaitReady(pa_usec_t deadline);
  // Replaces a running stream by one on another device, keeping the format; the new
  // one is checked when it is ready and reported as lost when it fails.
  bool switchDevice(const std::string& device, PlatformError& error);
  // Called without the loop lock, before taking it to stop: the read callback hands on
  // no further fragment, so that nothing more is read after the stop.
  void halt() { halted_ = true; }
  // Reports the stream lost, once, and stops reading it.
  void end(const std::string& description, bool serverGone = false);
  // STOP: asks the server how much of what the device has captured is still on its way
  // (the source's latency, what waits in the server and here). awaitEnd() then waits,
  // on the command worker, until that much more has been read, to the end of the
  // fragment it falls in; nothing read after it is handed on. It waits no longer than
  // that latency and kEndPatience for a stream that went quiet, and then hands on the
  // fragment begun as a shorter one.
  void markEnd();
  void awaitEnd();
  // Between captures (idle) the server delivers kIdleFragmentMs at a time, to wake less;
  // the consumer still gets the usual fragments. Leaving idle asks for the usual
  // fragment again.
  void setIdle(bool idle);
  // How much of what the device has captured the consumer has not had yet; asks the
  // server and waits, on the command worker, for its answer. nullopt: not known.
  std::optional<pa_usec_t> undelivered();
  // Reads on from the end on the loop's next turn: what arrived since waits in the queue.
  void resumeAfterEnd();
  void close();

  bool isLive() const { return live_; }
  const std::string& device() const { return expectedDevice_; }
  // Cancelled at close, so that no reply reaches the consumer afterwards.
  void track(pa_operation* operation);

 private:
  bool connect(const char* device, PlatformError& error);
  // The buffer attributes for the fragment that idle_ calls for.
  pa_buffer_attr bufferAttr() const;
  void disconnect();
  // readable: the bytes in the stream's queue.
  void read(size_t readable);
  // One turn of the loop that sees the stream: counts what the server dropped meanwhile.
  void noteTurn(pa_usec_t now);
  void onStateChange();
  void reportLost(const std::string& description, bool serverGone);
  // Takes count bytes of the peeked chunk (data, or null for a hole) into fragments.
  void take(const uint8_t* data, size_t count);
  // One fragment to the consumer, with the holes counted before it.
  void handOn(const uint8_t* fragment, size_t bytes);
  void onEndKnown(bool success);
  // Hands on the fragment begun; from here on nothing is read.
  void reachEnd();
  size_t untilEnd(size_t available) const;
  std::string deviceMismatch() const;
  // The description of the last error of the stream's client. REQUIRES: loop lock held.
  std::string lastError() const;

  static void onRead(pa_stream* stream, size_t size, void* self);
  static void onState(pa_stream* stream, void* self);
  static void onMoved(pa_stream* stream, void* self);
  static void onTiming(pa_stream* stream, int success, void* self);
  static void onAnswer(pa_stream* stream, int success, void* self);
  static void onResume(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                       void* self);
  static void onBeat(pa_mainloop_api* api, pa_time_event* event, const struct timeval* tv,
                     void* self);

  Consumer& consumer_;
  const std::string label_;
  const uint32_t fragmentMs_;
  PulseConnection* connection_ = nullptr;
  pa_context* client_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_sample_spec sampleSpec_{};
  pa_channel_map channelMap_{};
  bool hasChannelMap_ = false;
  pa_stream_flags_t flags_ = PA_STREAM_NOFLAGS;
  std::string expectedDevice_;
  bool followsDefault_ = false;
  FrameAssembler assembler_{sizeof(float)};
  size_t frameBytes_ = sizeof(float);
  uint64_t lostBytes_ = 0;   // holes and drops since the last fragment
  uint64_t takenBytes_ = 0;  // handed on by this stream, holes included
  DeliveryClock clock_{0, 0};
  size_t chunkOffset_ = 0;  // of the peeked chunk, handed on so far
  bool live_ = false;
  bool idle_ = false;
  bool lostReported_ = false;
  std::atomic<bool> halted_{false};
  pa_time_event* resume_ = nullptr;  // reads on after yielding the lock
  pa_time_event* beat_ = nullptr;    // a turn of the loop while the stream delivers nothing
  // STOP's end: asked of the server, known (endBytes_ of takenBytes_), or reached.
  enum class End { none, asked, known, reached };
  End end_ = End::none;
  uint64_t endBytes_ = 0;
  pa_usec_t endDeadline_ = 0;
  std::vector<pa_operation*> operations_;
};

}  // namespace mivex
