#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "core/drop_reporter.h"
#include "core/pcm_sink.h"
#include "core/std_streams.h"

namespace mivex {

// The PCM output stream on the host's fd. write() hands a block to the kernel at once
// when the host keeps up and fd never blocks (a pipe, a socket); what it cannot take,
// and every block for a file or a terminal, waits in a bounded buffer that a writer
// thread of its own drains. A full buffer drops its oldest PCM (counted as
// DropSource::output), so a host that reads again gets the newest kBufferBytes and then
// real time. Whole frames only (a sample of each channel): the stream never loses half
// of one, so a two-channel stream never swaps its channels.
// The audio path never waits on the writer: the writer copies a piece of the buffer out
// under ringLock_ (a memcpy) and writes it to fd without any lock the audio path takes;
// the piece stays in the buffer, kept from dropping, until fd has taken it.
// A broken pipe reports the host gone; later blocks are discarded.
class PcmOutput : public PcmSink {
 public:
  // About ten seconds of 16 kHz mono; per channel, so ten seconds of any stream.
  static constexpr size_t kBufferBytes = 320000;
  // The most the writer takes out of the buffer at a time.
  static constexpr size_t kPieceBytes = 16384;

  PcmOutput(int fd, DropReporter& drops, HostGone& hostGone, size_t bufferBytes = kBufferBytes);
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

 private:
  void run();
  // REQUIRES: ringLock_ held. Copies between the ring, from or at an index, and memory.
  void copyOut(size_t from, uint8_t* to, size_t size) const;
  void copyIn(size_t at, const uint8_t* from, size_t size);
  // REQUIRES: ringLock_ held.
  void push(const uint8_t* bytes, size_t size);
  // REQUIRES: ringLock_ held. Copies the oldest bytes into piece_, to be written.
  void takePiece();
  // REQUIRES: ringLock_ held.
  void noteWriteError(ssize_t result);
  // REQUIRES: ringLock_ held, no piece in flight. Drops all but a half-written frame.
  void dropWaiting();
  // REQUIRES: ringLock_ held. The bytes at the head up to the next frame's start: the
  // rest of a frame that fd took part of.
  size_t partialFrame() const;

  NonBlockingWriter output_;
  DropReporter& drops_;
  HostGone& hostGone_;
  // Held by write() only, so that blocks reach fd in order whoever writes them.
  std::mutex writeLock_;
  std::mutex ringLock_;
  const size_t bufferBytes_;   // per channel
  std::vector<uint8_t> ring_;  // GUARDED_BY(ringLock_)
  size_t frameBytes_ = 2;      // GUARDED_BY(ringLock_)
  uint64_t frameOrigin_ = 0;   // GUARDED_BY(ringLock_): a frame begins at this offset
  size_t head_ = 0;            // GUARDED_BY(ringLock_)
  size_t size_ = 0;            // GUARDED_BY(ringLock_)
  uint64_t taken_ = 0;         // GUARDED_BY(ringLock_): bytes fd took
  // A copy of the ring's first inFlight_ bytes, which the writer thread writes unlocked.
  std::vector<uint8_t> piece_;  // changed by the writer thread only, under ringLock_
  size_t inFlight_ = 0;         // GUARDED_BY(ringLock_)
  bool gone_ = false;           // GUARDED_BY(ringLock_)
  bool ending_ = false;         // GUARDED_BY(ringLock_)
  bool finishing_ = false;      // GUARDED_BY(ringLock_): no more lines
  std::chrono::steady_clock::time_point moved_;     // GUARDED_BY(ringLock_): last progress
  std::chrono::steady_clock::time_point lastDrop_;  // GUARDED_BY(ringLock_)
  std::condition_variable wake_;                    // with ringLock_: work for the writer
  std::condition_variable drained_;                 // with ringLock_: the writer moved on
  std::thread writer_;
};

}  // namespace mivex
