#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/drop_reporter.h"
#include "core/pcm_sink.h"
#include "core/std_streams.h"

namespace mivex {

// The PCM output stream on the host's fd. write() hands a block to the kernel at once
// when the host keeps up; what it cannot take waits in a bounded buffer that a writer
// thread of its own drains as the host reads. A full buffer drops its oldest PCM
// (counted as DropSource::output), so a host that reads again gets the newest
// kBufferBytes and then real time. Whole samples only: the stream never loses half of
// one. Every write to fd is made under writeLock, which also guards the buffer, and
// none of them waits; the writer thread waits for the host without the lock.
// A broken pipe reports the host gone; later blocks are discarded.
class PcmOutput : public PcmSink {
 public:
  // About ten seconds of 16 kHz mono.
  static constexpr size_t kBufferBytes = 320000;

  PcmOutput(int fd, DropReporter& drops, HostGone& hostGone, size_t bufferBytes = kBufferBytes);
  ~PcmOutput() override;
  PcmOutput(const PcmOutput&) = delete;
  PcmOutput& operator=(const PcmOutput&) = delete;

  // REQUIRES: size is even. Never waits for the host.
  void write(const uint8_t* bytes, size_t size) override;

  // Waits until the buffer has reached the host, or the host has taken nothing for
  // patience, or has gone. For the end of the process: reports no more losses.
  void finish(std::chrono::milliseconds patience);

 private:
  void run();
  // REQUIRES: writeLock held. The ring's bytes from its head that are contiguous.
  size_t contiguous() const;
  // REQUIRES: writeLock held.
  void push(const uint8_t* bytes, size_t size);
  // REQUIRES: writeLock held. Writes from the head what fd takes now.
  void drainNow();
  void noteWriteError(ssize_t result);

  NonBlockingWriter output_;
  DropReporter& drops_;
  HostGone& hostGone_;
  std::vector<uint8_t> ring_;                       // GUARDED_BY(writeLock)
  size_t head_ = 0;                                 // GUARDED_BY(writeLock)
  size_t size_ = 0;                                 // GUARDED_BY(writeLock)
  uint64_t written_ = 0;                            // GUARDED_BY(writeLock): bytes fd took
  bool gone_ = false;                               // GUARDED_BY(writeLock)
  bool ending_ = false;                             // GUARDED_BY(writeLock)
  bool finishing_ = false;                          // GUARDED_BY(writeLock): no more lines
  std::chrono::steady_clock::time_point moved_;     // GUARDED_BY(writeLock): last progress
  std::chrono::steady_clock::time_point lastDrop_;  // GUARDED_BY(writeLock)
  std::condition_variable wake_;                    // with writeLock: work for the writer
  std::condition_variable drained_;                 // with writeLock: the writer moved on
  std::thread writer_;
};

}  // namespace mivex
