#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "annotated_mutex.h"
#include "core/record_directory.h"
#include "core/sample_conversion.h"
#include "core/wav_writer_thread.h"

namespace mivex {

// Records one stream of sample blocks into a mono 16-bit PCM WAV file. The file is one the
// writer itself creates, under a unique partial name in the directory, and takes the
// final name's place once its first block is on the disk (or at close()), so a recording
// that cannot start leaves the earlier one alone, and whatever stood at either name is
// replaced as a name, never opened.
// append() only queues: a WavWriterThread (one of its own, or one shared with the other
// writer of a recording) writes the blocks in batches of at most half a second and after
// each batch brings both size fields up to date, so a process killed at any moment leaves
// a file that ordinary readers take, short of at most the last second. Safe for any
// number of concurrent callers: append() may run on a capture thread while close() runs
// on another. Takes no other lock while holding its own; the disk is written without it.
class WavWriter {
 public:
  // Largest data size the 32-bit RIFF size field can describe.
  static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;
  // What may wait, beside the batch being written, for a disk that has stopped taking
  // data; past it the writer gives up.
  static constexpr size_t kMaxBacklogBytes = 60 * 32000;

  // Creates the partial file for name in dir and writes the provisional header; nullptr
  // and a "wav_open_failed path=" warning with the reason when that fails. In a directory
  // held by RecordDirectory::claim, partial files a killed process left are removed.
  // The file is written by thread when one is given (both of a recording share one),
  // else by a thread of its own.
  static std::shared_ptr<WavWriter> create(std::shared_ptr<const RecordDirectory> dir,
                                           const std::string& name, uint32_t sampleRate,
                                           uint64_t maxDataBytes = kMaxDataBytes,
                                           std::shared_ptr<WavWriterThread> thread = nullptr);
  // The same for a file at path, in a directory that exists.
  static std::shared_ptr<WavWriter> create(const std::string& path, uint32_t sampleRate,
                                           uint64_t maxDataBytes = kMaxDataBytes,
                                           std::shared_ptr<WavWriterThread> thread = nullptr);
  // Released without close(): what was queued is written and the sizes are brought up to
  // date, but a file that never held a block is removed instead of replacing path.
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Queues one block, whole or not at all; never waits on the disk. Dropped after
  // close(), after a failed write and when it would pass maxDataBytes or the backlog
  // (these warn once and stop the writer).
  void append(const SampleBlock& block);
  // Writes what waits, the final sizes, puts the file in place and closes it; later
  // calls do nothing.
  void close();

  const std::string& path() const { return path_; }

  // The wav_open_failed line, with the reason as its "err" key.
  static void warnOpenFailed(const std::string& path, int err);

  static std::array<uint8_t, 44> header(uint32_t dataBytes, uint32_t sampleRate);

 private:
  friend class WavWriterThread;

  WavWriter(int fd, std::shared_ptr<const RecordDirectory> dir, std::string name,
            std::string tempName, uint32_t sampleRate, uint64_t maxDataBytes,
            std::shared_ptr<WavWriterThread> thread);
  // The writing side (the thread, or close() once detached): writes what is queued.
  void writeQueued() EXCLUDES(lock_);
  // Writes one batch, bringing the size fields up to date after each write.
  void writeBatch(const std::vector<uint8_t>& batch);
  // Renames the file to name_ unless it is there; 0 or the errno.
  int putInPlace();
  // Removes the file when it never took its place and holds no sample; lets go of the
  // directory.
  void release();
  // Detaches from the thread and writes everything still queued.
  void endWriting();
  // The writing side: a failed write; warns and stops the writer.
  void fail(int err);

  Mutex lock_;
  const std::string name_;
  const std::string path_;
  const std::string tempName_;
  const uint32_t sampleRate_;
  const uint64_t maxDataBytes_;
  std::vector<uint8_t> queued_ GUARDED_BY(lock_);
  uint64_t acceptedBytes_ GUARDED_BY(lock_) = 0;  // every byte queued so far
  bool closed_ GUARDED_BY(lock_) = false;
  bool stopped_ GUARDED_BY(lock_) = false;  // a write failed or a limit was reached
  // Owned by the writing side: the thread while attached, then close() or the destructor.
  std::shared_ptr<const RecordDirectory> dir_;  // released at close()
  const int fd_;
  std::vector<uint8_t> batch_;  // what is being written, swapped with queued_
  uint32_t writtenBytes_ = 0;   // sample bytes on the disk and in the header
  bool inPlace_ = false;        // renamed to path_
  bool failed_ = false;
  // Kept to the end: append() may nudge it while close() runs.
  std::shared_ptr<WavWriterThread> thread_;
};

}  // namespace mivex
