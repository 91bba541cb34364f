#include "core/pcm_output.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "precondition.h"

namespace mivex {
namespace {

constexpr int kPollMs = 50;
// After a drop the writer looks in on the report now and then, even once the host
// has caught up, so the last of the loss is told too.
constexpr auto kReportWhileIdle = std::chrono::milliseconds(250);
constexpr auto kDropsRecent = std::chrono::seconds(3);
// Two channels of 16-bit samples.
constexpr size_t kLargestFrame = 4;

// Room for whole frames of the buffer's span, and for the rest of a frame that fd took
// part of.
size_t ringBytes(size_t bufferBytes, size_t frameBytes) {
  return bufferBytes / 2 * frameBytes + frameBytes - 1;
}

}  // namespace

PcmOutput::PcmOutput(int fd, DropReporter& drops, HostGone& hostGone, size_t bufferBytes)
    : output_(fd),
      drops_(drops),
      hostGone_(hostGone),
      bufferBytes_(bufferBytes),
      ring_(ringBytes(bufferBytes, 2)) {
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
    MIVEX_EXPECTS(size % frameBytes_ == 0);
    if (gone_) return;
    direct = output_.neverWaits() && size_ == 0;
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
        const bool idle = size_ == 0;
        push(bytes + done, size - done);
        if (idle) wake_.notify_one();
      }
    }
  }
  if (reportGone) hostGone_.report();
}

void PcmOutput::setChannels(int channels) {
  MIVEX_EXPECTS(channels == 1 || channels == 2);
  std::lock_guard<std::mutex> order(writeLock_);
  std::lock_guard<std::mutex> guard(ringLock_);
  const size_t frameBytes = 2 * static_cast<size_t>(channels);
  frameOrigin_ = taken_ + size_;
  if (frameBytes == frameBytes_) return;
  // What waits moves to the front of the new ring; a piece in flight is a copy, and
  // the writer moves on by what fd took of it from the same head.
  std::vector<uint8_t> ring(std::max(ringBytes(bufferBytes_, frameBytes), size_));
  copyOut(head_, ring.data(), size_);
  ring_.swap(ring);
  head_ = 0;
  frameBytes_ = frameBytes;
}

size_t PcmOutput::partialFrame() const {
  // Frame sizes are powers of two, so the unsigned difference keeps its remainder.
  return static_cast<size_t>(frameOrigin_ - taken_) & (frameBytes_ - 1);
}

void PcmOutput::copyOut(size_t from, uint8_t* to, size_t size) const {
  const size_t first = std::min(size, ring_.size() - from);
  std::memcpy(to, ring_.data() + from, first);
  std::memcpy(to + first, ring_.data(), size - first);
}

void PcmOutput::copyIn(size_t at, const uint8_t* from, size_t size) {
  const size_t first = std::min(size, ring_.size() - at);
  std::memcpy(ring_.data() + at, from, first);
  std::memcpy(ring_.data(), from + first, size - first);
}

void PcmOutput::push(const uint8_t* bytes, size_t size) {
  const size_t capacity = ring_.size();
  // The bytes at the head that must reach fd before anything else: the piece being
  // written, or the rest of a frame that fd took part of.
  const size_t kept = inFlight_ > 0 ? inFlight_ : partialFrame();
  const size_t samples = size_ - kept;
  // Whole frames behind what is kept: the ring holds at most capacity bytes in all.
  const size_t room = (capacity - kept) / frameBytes_ * frameBytes_;
  size_t drop = samples + size > room ? samples + size - room : 0;
  if (drop > 0) {
    drops_.add(DropSource::output, static_cast<int64_t>(drop / frameBytes_));
    lastDrop_ = std::chrono::steady_clock::now();
  }
  const size_t fromRing = std::min(drop, samples);
  if (fromRing > 0) {
    uint8_t lead[kLargestFrame];
    if (inFlight_ == 0) copyOut(head_, lead, kept);
    head_ = (head_ + fromRing) % capacity;
    copyIn(head_, inFlight_ > 0 ? piece_.data() : lead, kept);
    size_ -= fromRing;
  }
  bytes += drop - fromRing;
  size -= drop - fromRing;
  copyIn((head_ + size_) % capacity, bytes, size);
  size_ += size;
}

void PcmOutput::takePiece() {
  size_t size = std::min(size_, kPieceBytes);
  // Ends on a whole frame, so that what stays behind can be dropped by frames.
  if (size < size_) size -= static_cast<size_t>(taken_ + size - frameOrigin_) & (frameBytes_ - 1);
  piece_.resize(size);
  copyOut(head_, piece_.data(), size);
  inFlight_ = size;
}

// A broken pipe is the host leaving; any other failure loses what waits.
void PcmOutput::noteWriteError(ssize_t result) {
  gone_ = result == -EPIPE;
  head_ = size_ = 0;
}

void PcmOutput::dropWaiting() {
  const size_t kept = partialFrame();
  if (size_ <= kept) return;
  drops_.add(DropSource::output, static_cast<int64_t>((size_ - kept) / frameBytes_));
  lastDrop_ = std::chrono::steady_clock::now();
  size_ = kept;
}

uint64_t PcmOutput::length() {
  std::lock_guard<std::mutex> order(writeLock_);
  std::lock_guard<std::mutex> guard(ringLock_);
  return taken_ + size_;
}

uint64_t PcmOutput::settle(std::chrono::milliseconds limit) {
  std::lock_guard<std::mutex> order(writeLock_);
  std::unique_lock<std::mutex> lock(ringLock_);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  drained_.wait_until(lock, deadline, [this] { return size_ == 0 || gone_; });
  if (!gone_) {
    // The writer's write never blocks, so the piece it holds is back at once.
    drained_.wait(lock, [this] { return inFlight_ == 0 || gone_ || ending_; });
    dropWaiting();
  }
  return taken_ + size_;
}

void PcmOutput::run() {
  pthread_setname_np(pthread_self(), "mivex-pcm-out");
  std::unique_lock<std::mutex> lock(ringLock_);
  for (;;) {
    auto due = [this] { return ending_ || (size_ > 0 && !gone_); };
    if (std::chrono::steady_clock::now() - lastDrop_ < kDropsRecent) {
      wake_.wait_for(lock, kReportWhileIdle, due);
    } else {
      wake_.wait(lock, due);
    }
    if (ending_) return;
    const bool report = !finishing_;
    lock.unlock();
    if (report) drops_.reportDue();
    pollfd p{output_.fd(), POLLOUT, 0};
    ::poll(&p, 1, kPollMs);
    lock.lock();
    if (ending_) return;
    if (size_ == 0 || gone_) continue;
    takePiece();
    // Only this thread changes piece_; the audio path may copy from it meanwhile.
    lock.unlock();
    const ssize_t n = output_.write(piece_.data(), piece_.size());
    lock.lock();
    inFlight_ = 0;
    if (ending_) return;
    if (n < 0) {
      noteWriteError(n);
      lock.unlock();
      if (gone_) hostGone_.report();
      lock.lock();
    } else if (n > 0) {
      head_ = (head_ + static_cast<size_t>(n)) % ring_.size();
      size_ -= static_cast<size_t>(n);
      taken_ += static_cast<uint64_t>(n);
      moved_ = std::chrono::steady_clock::now();
    }
    drained_.notify_all();
  }
}

void PcmOutput::finish(std::chrono::milliseconds patience) {
  std::unique_lock<std::mutex> lock(ringLock_);
  finishing_ = true;  // the process's last line has been written
  moved_ = std::chrono::steady_clock::now();
  while (size_ > 0 && !gone_ && std::chrono::steady_clock::now() - moved_ < patience) {
    drained_.wait_for(lock, std::chrono::milliseconds(kPollMs));
  }
}

}  // namespace mivex
