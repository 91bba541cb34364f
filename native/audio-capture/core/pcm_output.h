#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <vector>

#include "annotated_mutex.h"
#include "core/drop_reporter.h"
#include "core/pcm_sink.h"
#include "core/std_streams.h"

namespace mivex {

// The PCM output stream on the host's fd. write() hands a block to the kernel at once
// when the host keeps up and fd never blocks (a pipe, a socket); what it cannot take,
// and every block for a file or a terminal, waits in a bounded buffer that serveUntil()
// drains on a thread of the owner's (main's, which has nothing else to do but wait for
// signals). A full buffer drops its oldest PCM (counted as DropSource::output), so a host
// that reads again gets the newest kBufferBytes and then real time. Whole frames only (a
// sample of each channel): the stream never loses half of one, so a two-channel stream
// never swaps its channels.
// The audio path never waits on the serving thread: that copies a piece of the buffer out
// under ringLock_ (a memcpy) and writes it to fd without any lock the audio path takes;
// the piece stays in the buffer, kept from dropping, until fd has taken it.
// A broken pipe reports the host gone; later blocks are discarded.
class PcmOutput : public PcmSink {
 public:
  // About ten seconds of 16 kHz mono; per channel, so ten seconds of any stream.
  static constexpr size_t kBufferBytes = 320000;
  // The most the serving thread takes out of the buffer at a time.
  static constexpr size_t kPieceBytes = 16384;

  PcmOutput(int fd, DropReporter& drops, HostGone& hostGone, size_t bufferBytes = kBufferBytes);
  // REQUIRES: no serveUntil() running.
  ~PcmOutput() override;
  PcmOutput(const PcmOutput&) = delete;
  PcmOutput& operator=(const PcmOutput&) = delete;

  // REQUIRES: size is whole frames. Never waits for the host.
  void write(const uint8_t* bytes, size_t size) override;
  // Counts drops in frames from here on; the buffer grows to hold as long a span.
  void setChannels(int channels) override;

  uint64_t length() override;
  // Only the second half of a sample that fd took half of outlasts the limit: it stays
  // first in line, and counted.
  uint64_t settle(std::chrono::milliseconds limit) override;

  // Waits until the buffer has reached the host, or the host has taken nothing for
  // patience, or has gone. For the end of the process: reports no more losses.
  void finish(std::chrono::milliseconds patience);

  // Writes what waits to fd on the calling thread whenever fd takes it, until `until` is
  // readable; then returns, leaving it unread. One thread at a time; settle() and
  // finish() wait for it.
  void serveUntil(int until);

 private:
  // Copies between the ring, from or at an index, and memory.
  void copyOut(size_t from, uint8_t* to, size_t size) const REQUIRES(ringLock_);
  void copyIn(size_t at, const uint8_t* from, size_t size) REQUIRES(ringLock_);
  void push(const uint8_t* bytes, size_t size) REQUIRES(ringLock_);
  // Copies the oldest bytes into piece_, to be written.
  void takePiece() REQUIRES(ringLock_);
  // Takes what fd took of the piece off the ring; true when the host has gone.
  bool pieceWritten(ssize_t result) REQUIRES(ringLock_);
  void noteWriteError(ssize_t result) REQUIRES(ringLock_);
  // No piece in flight. Drops all but a half-written frame.
  void dropWaiting() REQUIRES(ringLock_);
  // The bytes at the head up to the next frame's start: the rest of a frame that fd took
  // part of.
  size_t partialFrame() const REQUIRES(ringLock_);

  NonBlockingWriter output_;
  DropReporter& drops_;
  HostGone& hostGone_;
  // Tells the serving thread that the buffer is no longer empty.
  const int wakeFd_;
  // Held by write() only, so that blocks reach fd in order whoever writes them.
  Mutex writeLock_;
  Mutex ringLock_;
  const size_t bufferBytes_;  // per channel
  std::vector<uint8_t> ring_ GUARDED_BY(ringLock_);
  size_t frameBytes_ GUARDED_BY(ringLock_) = 2;
  uint64_t frameOrigin_ GUARDED_BY(ringLock_) = 0;  // a frame begins at this offset
  size_t head_ GUARDED_BY(ringLock_) = 0;
  size_t size_ GUARDED_BY(ringLock_) = 0;
  uint64_t taken_ GUARDED_BY(ringLock_) = 0;  // bytes fd took
  // A copy of the ring's first inFlight_ bytes, which the serving thread writes unlocked;
  // only that thread changes it.
  std::vector<uint8_t> piece_ GUARDED_BY(ringLock_);
  size_t inFlight_ GUARDED_BY(ringLock_) = 0;
  bool gone_ GUARDED_BY(ringLock_) = false;
  bool finishing_ GUARDED_BY(ringLock_) = false;                       // no more lines
  std::chrono::steady_clock::time_point moved_ GUARDED_BY(ringLock_);  // last progress
  std::chrono::steady_clock::time_point lastDrop_ GUARDED_BY(ringLock_);
  std::condition_variable drained_;  // with ringLock_: the serving thread moved on
};

}  // namespace mivex
