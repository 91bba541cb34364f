#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "core/sample_conversion.h"

namespace mivex {

// Records one stream of sample blocks into a mono 16-bit PCM WAV file: a provisional
// 44-byte header at creation, blocks appended as they come, final sizes at close().
// Safe for any number of concurrent callers: append() may run on a capture thread
// while close() runs on another. Takes no other lock while holding its own.
class WavWriter {
 public:
  // Largest data size the 32-bit RIFF size field can describe.
  static constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36;

  // Creates (or replaces) the file and writes the provisional header; nullptr and a
  // "wav_open_failed path=" warning when the file cannot be opened for writing.
  static std::shared_ptr<WavWriter> create(const std::string& path, uint32_t sampleRate,
                                           uint64_t maxDataBytes = kMaxDataBytes);
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  // Appends one block, whole or not at all. Dropped after close(), after a failed
  // write and when it would pass maxDataBytes (the last two warn once and stop the writer).
  void append(const SampleBlock& block);
  // Rewrites the header with the final sizes and closes the file; later calls do nothing.
  void close();

  const std::string& path() const { return path_; }

  static std::array<uint8_t, 44> header(uint32_t dataBytes, uint32_t sampleRate);

 private:
  WavWriter(int fd, std::string path, uint32_t sampleRate, uint64_t maxDataBytes);

  std::mutex lock_;
  int fd_;  // GUARDED_BY(lock_)
  const std::string path_;
  uint32_t dataBytes_ = 0;  // GUARDED_BY(lock_)
  const uint32_t sampleRate_;
  const uint64_t maxDataBytes_;
  bool closed_ = false;   // GUARDED_BY(lock_)
  bool stopped_ = false;  // GUARDED_BY(lock_): a write failed or the size limit was reached
};

}  // namespace mivex
