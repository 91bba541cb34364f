#include "core/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "core/status_log.h"

namespace mivex {
namespace {

constexpr size_t kHeaderBytes = 44;

void putU32(uint8_t* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

void putU16(uint8_t* at, uint16_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}

// Writes all of data at offset (or at the file position when offset < 0);
// returns 0 or the errno of the failure.
int writeFully(int fd, const uint8_t* data, size_t size, off_t offset = -1) {
  while (size > 0) {
    ssize_t n = offset < 0 ? ::write(fd, data, size) : ::pwrite(fd, data, size, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    data += n;
    size -= static_cast<size_t>(n);
    if (offset >= 0) offset += n;
  }
  return 0;
}

void warn(const char* what, const std::string& path, int err) {
  log("warn", std::string(what) + " path=" + path + " err=" + std::strerror(err));
}

// Per-thread byte buffer for one block, so steady appends do not allocate.
std::vector<uint8_t>& blockBytes(const SampleBlock& block) {
  thread_local std::vector<uint8_t> bytes;
  bytes.clear();
  appendInt16LittleEndian(block.data(), block.size(), bytes);
  return bytes;
}

}  // namespace

std::array<uint8_t, 44> WavWriter::header(uint32_t dataBytes, uint32_t sampleRate) {
  std::array<uint8_t, 44> h{};
  std::memcpy(&h[0], "RIFF", 4);
  putU32(&h[4], dataBytes + 36u);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  putU32(&h[16], 16);
  putU16(&h[20], 1);
  putU16(&h[22], 1);
  putU32(&h[24], sampleRate);
  putU32(&h[28], sampleRate * 2u);
  putU16(&h[32], 2);
  putU16(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  putU32(&h[40], dataBytes);
  return h;
}

std::shared_ptr<WavWriter> WavWriter::create(const std::string& path, uint32_t sampleRate,
                                             uint64_t maxDataBytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    log("warn", "wav_open_failed path=" + path);
    return nullptr;
  }
  auto h = header(0, sampleRate);
  // A file that cannot take even its header is no recording.
  if (writeFully(fd, h.data(), h.size()) != 0) {
    ::close(fd);
    log("warn", "wav_open_failed path=" + path);
    return nullptr;
  }
  return std::shared_ptr<WavWriter>(new WavWriter(fd, path, sampleRate, maxDataBytes));
}

WavWriter::WavWriter(int fd, std::string path, uint32_t sampleRate, uint64_t maxDataBytes)
    : fd_(fd), path_(std::move(path)), sampleRate_(sampleRate), maxDataBytes_(maxDataBytes) {}

// Released without close(): the file keeps its provisional header.
WavWriter::~WavWriter() {
  if (!closed_) ::close(fd_);
}

void WavWriter::append(const SampleBlock& block) {
  if (block.empty()) return;
  const std::vector<uint8_t>& bytes = blockBytes(block);
  int err = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_ || stopped_) return;
    if (dataBytes_ + static_cast<uint64_t>(bytes.size()) > maxDataBytes_) {
      err = EFBIG;
    } else {
      err = writeFully(fd_, bytes.data(), bytes.size());
      // Cut off a partial block so the header never claims bytes that are not there.
      if (err == 0) {
        dataBytes_ += static_cast<uint32_t>(bytes.size());
      } else {
        (void)::ftruncate(fd_, static_cast<off_t>(kHeaderBytes + dataBytes_));
      }
    }
    if (err != 0) stopped_ = true;
  }
  if (err != 0) warn("wav_write_failed", path_, err);
}

void WavWriter::close() {
  int headerErr = 0;
  int closeErr = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (closed_) return;
    closed_ = true;
    auto h = header(dataBytes_, sampleRate_);
    headerErr = writeFully(fd_, h.data(), h.size(), 0);
    if (::close(fd_) != 0) closeErr = errno;
  }
  if (headerErr != 0) warn("wav_close_failed", path_, headerErr);
  if (closeErr != 0) warn("wav_close_failed", path_, closeErr);
}

}  // namespace mivex
