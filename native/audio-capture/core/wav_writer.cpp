#include "core/wav_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "core/status_log.h"
#include "core/std_streams.h"

namespace mivex {
namespace {

constexpr size_t kHeaderBytes = 44;

// At most 1 MiB, so that a rate from the header's whole 32-bit range reserves no gigabytes.
constexpr size_t kMostBatchBytes = size_t{1} << 20;

// A quarter of a second of audio: the thread is nudged once that much waits; one write
// takes at most half a second of it.
size_t batchBytes(uint32_t sampleRate) {
  return std::clamp<size_t>(size_t{sampleRate} / 4 * 2, 2, kMostBatchBytes);
}

// Writes all of data at offset (or at the file position when offset < 0); returns 0
// or the errno of the failure, with the bytes that did get written in *written.
int writeFully(int fd, const uint8_t* data, size_t size, off_t offset = -1,
               size_t* written = nullptr) {
  size_t done = 0;
  int err = 0;
  while (done < size) {
    ssize_t n = offset < 0 ? ::write(fd, data + done, size - done)
                           : ::pwrite(fd, data + done, size - done, offset + done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (written) *written = done;
  return err;
}

// The two size fields, each written where it lies; the append position stays at the end.
int writeSizes(int fd, uint32_t dataBytes) {
  uint8_t field[4];
  storeLittleEndian<uint32_t>(field, dataBytes + 36u);
  if (int err = writeFully(fd, field, 4, 4)) return err;
  storeLittleEndian<uint32_t>(field, dataBytes);
  return writeFully(fd, field, 4, 40);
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

void WavWriter::warnOpenFailed(const std::string& path, int err) {
  writeStderr("{\"type\":\"warn\",\"msg\":\"" + escapeJsonText("wav_open_failed path=" + path) +
              "\",\"err\":\"" + escapeJsonText(std::strerror(err)) + "\"}\n");
}

std::array<uint8_t, 44> WavWriter::header(uint32_t dataBytes, uint32_t sampleRate) {
  std::array<uint8_t, 44> h{};
  std::memcpy(&h[0], "RIFF", 4);
  storeLittleEndian<uint32_t>(&h[4], dataBytes + 36u);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  storeLittleEndian<uint32_t>(&h[16], 16);
  storeLittleEndian<uint16_t>(&h[20], 1);
  storeLittleEndian<uint16_t>(&h[22], 1);
  storeLittleEndian<uint32_t>(&h[24], sampleRate);
  storeLittleEndian<uint32_t>(&h[28], sampleRate * 2u);
  storeLittleEndian<uint16_t>(&h[32], 2);
  storeLittleEndian<uint16_t>(&h[34], 16);
  std::memcpy(&h[36], "data", 4);
  storeLittleEndian<uint32_t>(&h[40], dataBytes);
  return h;
}

std::shared_ptr<WavWriter> WavWriter::create(std::shared_ptr<const RecordDirectory> dir,
                                             const std::string& name, uint32_t sampleRate,
                                             uint64_t maxDataBytes,
                                             std::shared_ptr<WavWriterThread> thread) {
  const std::string path = dir->pathOf(name);
  if (dir->held()) dir->removeStalePartials(name);
  int err = dir->replaceable(name);
  RecordDirectory::NewFile file;
  if (err == 0) file = dir->createUnique(name, &err);
  if (file.fd < 0) {
    warnOpenFailed(path, err);
    return nullptr;
  }
  auto h = header(0, sampleRate);
  // A file that cannot take even its header is no recording.
  if (int headerErr = writeFully(file.fd, h.data(), h.size())) {
    ::close(file.fd);
    dir->remove(file.name);
    warnOpenFailed(path, headerErr);
    return nullptr;
  }
  if (!thread) thread = std::make_shared<WavWriterThread>();
  return std::shared_ptr<WavWriter>(new WavWriter(file.fd, std::move(dir), name,
                                                  std::move(file.name), sampleRate, maxDataBytes,
                                                  std::move(thread)));
}

std::shared_ptr<WavWriter> WavWriter::create(const std::string& path, uint32_t sampleRate,
                                             uint64_t maxDataBytes,
                                             std::shared_ptr<WavWriterThread> thread) {
  const std::filesystem::path at(path);
  int err = 0;
  auto dir = RecordDirectory::open(at.has_parent_path() ? at.parent_path().string() : ".", &err);
  if (!dir) {
    warnOpenFailed(path, err);
    return nullptr;
  }
  return create(std::move(dir), at.filename().string(), sampleRate, maxDataBytes,
                std::move(thread));
}

WavWriter::WavWriter(int fd, std::shared_ptr<const RecordDirectory> dir, std::string name,
                     std::string tempName, uint32_t sampleRate, uint64_t maxDataBytes,
                     std::shared_ptr<WavWriterThread> thread)
    : name_(std::move(name)),
      path_(dir->pathOf(name_)),
      tempName_(std::move(tempName)),
      sampleRate_(sampleRate),
      maxDataBytes_(maxDataBytes),
      dir_(std::move(dir)),
      fd_(fd),
      thread_(std::move(thread)) {
  queued_.reserve(2 * batchBytes(sampleRate_));
  batch_.reserve(2 * batchBytes(sampleRate_));
  thread_->attach(this);
}

WavWriter::~WavWriter() {
  if (closed_) return;
  endWriting();
  release();
}

void WavWriter::release() {
  // Samples that could not take their place stay under the partial name.
  if (!inPlace_ && writtenBytes_ == 0) dir_->remove(tempName_);
  dir_.reset();
}

void WavWriter::append(const SampleBlock& block) {
  if (block.empty()) return;
  const std::vector<uint8_t>& bytes = blockBytes(block);
  int err = 0;
  bool wake = false;
  {
    MutexLock guard(lock_);
    if (closed_ || stopped_) return;
    if (acceptedBytes_ + bytes.size() > maxDataBytes_) {
      err = EFBIG;
    } else if (queued_.size() + bytes.size() > kMaxBacklogBytes) {
      err = ENOBUFS;  // the disk has taken nothing for a minute
    } else {
      const size_t batch = batchBytes(sampleRate_);
      wake = queued_.size() < batch && queued_.size() + bytes.size() >= batch;
      queued_.insert(queued_.end(), bytes.begin(), bytes.end());
      acceptedBytes_ += bytes.size();
    }
    if (err != 0) stopped_ = true;
  }
  if (wake) thread_->nudge();
  if (err != 0) warn("wav_write_failed", path_, err);
}

void WavWriter::writeQueued() {
  {
    MutexLock guard(lock_);
    batch_.swap(queued_);
  }
  writeBatch(batch_);
  batch_.clear();
}

void WavWriter::writeBatch(const std::vector<uint8_t>& batch) {
  const size_t most = 2 * batchBytes(sampleRate_);
  for (size_t at = 0; at < batch.size() && !failed_; at += most) {
    const size_t size = std::min(most, batch.size() - at);
    size_t written = 0;
    int err = writeFully(fd_, batch.data() + at, size, -1, &written);
    // The whole samples of a partial write stay; the header never claims more.
    writtenBytes_ += static_cast<uint32_t>(written / 2 * 2);
    if (err != 0) {
      (void)::ftruncate(fd_, static_cast<off_t>(kHeaderBytes + writtenBytes_));
      if (writtenBytes_ > 0 && writeSizes(fd_, writtenBytes_) == 0) putInPlace();
      return fail(err);
    }
    if (int sizesErr = writeSizes(fd_, writtenBytes_)) return fail(sizesErr);
    // In place only once it holds samples under a true header.
    if (int renameErr = putInPlace()) return fail(renameErr);
  }
}

int WavWriter::putInPlace() {
  if (inPlace_) return 0;
  if (int err = dir_->replace(tempName_, name_)) return err;
  inPlace_ = true;
  return 0;
}

void WavWriter::fail(int err) {
  failed_ = true;
  bool first = false;
  {
    MutexLock guard(lock_);
    first = !stopped_;
    stopped_ = true;
  }
  if (first) warn("wav_write_failed", path_, err);
}

void WavWriter::endWriting() {
  thread_->detach(this);
  writeQueued();
}

void WavWriter::close() {
  {
    MutexLock guard(lock_);
    if (closed_) return;
    closed_ = true;
  }
  endWriting();
  // A recording whose first block never reached the disk leaves the earlier file alone.
  if (failed_ && !inPlace_) {
    ::close(fd_);
    release();
    return;
  }
  auto h = header(writtenBytes_, sampleRate_);
  if (int err = writeFully(fd_, h.data(), h.size(), 0)) warn("wav_close_failed", path_, err);
  if (int err = putInPlace()) warn("wav_close_failed", path_, err);
  if (::close(fd_) != 0) warn("wav_close_failed", path_, errno);
  release();
}

}  // namespace mivex
