#include "core/pcm_output.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace mivex {
namespace {

constexpr int kPollMs = 50;
// After a drop the writer looks in on the report now and then, even once the host
// has caught up, so the last of the loss is told too.
constexpr auto kReportWhileIdle = std::chrono::milliseconds(250);
constexpr auto kDropsRecent = std::chrono::seconds(3);

}  // namespace

PcmOutput::PcmOutput(int fd, DropReporter& drops, HostGone& hostGone, size_t bufferBytes)
    // One byte beyond whole samples: the second half of a sample that fd took half of.
    : output_(fd), drops_(drops), hostGone_(hostGone), ring_(bufferBytes / 2 * 2 + 1) {
  piece_.reserve(kPieceBytes);
  writer_ = std::thread([this] { run(); });
}

PcmOutput::~PcmOutput() {
  {
    std::lock_guard<std::mutex> guard(ringLock_);
    ending_ = true;
  }
  wake_.notify_all();
  writer_.join();
}

void PcmOutput::write(const uint8_t* bytes, size_t size) {
  if (size == 0) return;
  std::lock_guard<std::mutex> order(writeLock_);
  bool direct = false;
  {
    std::lock_guard<std::mutex> guard(ringLock_);
    if (gone_) return;
    direct = output_.neverWaits() && size_ == 0 && piece_.empty();
  }
  ssize_t n = direct ? output_.write(bytes, size) : 0;
  bool reportGone = false;
  {
    std::lock_guard<std::mutex> guard(ringLock_);
    if (n < 0) {
      noteWriteError(n);  // the block is lost with the stream
      reportGone = gone_;
    } else {
      const auto done = static_cast<size_t>(n);
      taken_ += done;
      if (done < size) {
        const bool idle = size_ == 0 && piece_.empty();
        push(bytes + done, size - done);
        if (idle) wake_.notify_one();
      }
    }
  }
  if (reportGone) hostGone_.report();
}

size_t PcmOutput::contiguous() const {
  return std::min(size_, ring_.size() - head_);
}

void PcmOutput::push(const uint8_t* bytes, size_t size) {
  const size_t capacity = ring_.size();
  const size_t lead = taken_ % 2;  // must reach fd before anything else
  const size_t samples = size_ - lead;
  const size_t room = capacity - 1;
  size_t drop = samples + size > room ? samples + size - room : 0;
  if (drop > 0) {
    drops_.add(DropSource::output, static_cast<int64_t>(drop / 2));
    lastDrop_ = std::chrono::steady_clock::now();
  }
  const size_t fromRing = std::min(drop, samples);
  if (fromRing > 0) {
    const uint8_t leadByte = ring_[head_];
    head_ = (head_ + fromRing) % capacity;
    if (lead) ring_[head_] = leadByte;
    size_ -= fromRing;
  }
  bytes += drop - fromRing;
  size -= drop - fromRing;
  size_t tail = (head_ + size_) % capacity;
  size_t first = std::min(size, capacity - tail);
  std::memcpy(ring_.data() + tail, bytes, first);
  std::memcpy(ring_.data(), bytes + first, size - first);
  size_ += size;
}

void PcmOutput::takePiece() {
  const size_t size = std::min(size_, kPieceBytes);
  const size_t first = std::min(size, contiguous());
  piece_.assign(ring_.begin() + static_cast<ptrdiff_t>(head_),
                ring_.begin() + static_cast<ptrdiff_t>(head_ + first));
  piece_.insert(piece_.end(), ring_.begin(), ring_.begin() + static_cast<ptrdiff_t>(size - first));
  pieceDone_ = 0;
  head_ = (head_ + size) % ring_.size();
  size_ -= size;
  taken_ += size;
}

// A broken pipe is the host leaving; any other failure loses what waits.
void PcmOutput::noteWriteError(ssize_t result) {
  gone_ = result == -EPIPE;
  head_ = size_ = 0;
}

void PcmOutput::run() {
  pthread_setname_np(pthread_self(), "mivex-pcm-out");
  std::unique_lock<std::mutex> lock(ringLock_);
  for (;;) {
    auto due = [this] { return ending_ || ((size_ > 0 || !piece_.empty()) && !gone_); };
    if (std::chrono::steady_clock::now() - lastDrop_ < kDropsRecent) {
      wake_.wait_for(lock, kReportWhileIdle, due);
    } else {
      wake_.wait(lock, due);
    }
    if (ending_) return;
    const bool report = !finishing_;
    if (piece_.empty() && size_ > 0) takePiece();
    // Only this thread changes piece_, so its bytes stay put while the lock is released.
    const uint8_t* data = piece_.data() + pieceDone_;
    const size_t left = piece_.size() - pieceDone_;
    lock.unlock();
    if (report) drops_.reportDue();
    pollfd p{output_.fd(), POLLOUT, 0};
    ::poll(&p, 1, kPollMs);
    const ssize_t n = left > 0 ? output_.write(data, left) : 0;
    lock.lock();
    if (ending_) return;
    const bool wasGone = gone_;
    if (n < 0) {
      noteWriteError(n);
      piece_.clear();
    } else if (n > 0) {
      pieceDone_ += static_cast<size_t>(n);
      if (pieceDone_ == piece_.size()) piece_.clear();
      moved_ = std::chrono::steady_clock::now();
    }
    drained_.notify_all();
    if (gone_ && !wasGone) {
      lock.unlock();
      hostGone_.report();
      lock.lock();
    }
  }
}

void PcmOutput::finish(std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(ringLock_);
  finishing_ = true;  // the process's last line has been written
  moved_ = std::chrono::steady_clock::now();
  while ((size_ > 0 || !piece_.empty()) && !gone_ &&
         std::chrono::steady_clock::now() - moved_ < patience) {
    drained_.wait_for(lock, std::chrono::milliseconds(kPollMs));
  }
}

}  // namespace mivex
