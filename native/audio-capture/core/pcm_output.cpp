#include "core/pcm_output.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "precondition.h"

namespace mivex {
namespace {

constexpr int kPollMs = 50;
// After a drop the serving thread looks in on the report now and then, even once the
// host has caught up, so the last of the loss is told too.
constexpr int kReportWhileIdleMs = 250;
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
      wakeFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      bufferBytes_(bufferBytes),
      ring_(ringBytes(bufferBytes, 2)) {
  piece_.reserve(kPieceBytes);
}

PcmOutput::~PcmOutput() {
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void PcmOutput::write(const uint8_t* bytes, size_t size) {
  if (size == 0) return;
  MutexLock order(writeLock_);
  bool direct = false;
  {
    MutexLock guard(ringLock_);
    MIVEX_EXPECTS(size % frameBytes_ == 0);
    if (gone_) return;
    direct = output_.neverWaits() && size_ == 0;
  }
  ssize_t n = direct ? output_.write(bytes, size) : 0;
  bool reportGone = false;
  bool wake = false;
  {
    MutexLock guard(ringLock_);
    if (n < 0) {
      noteWriteError(n);  // the block is lost with the stream
      reportGone = gone_;
    } else {
      const auto done = static_cast<size_t>(n);
      taken_ += done;
      if (done < size) {
        wake = size_ == 0;
        push(bytes + done, size - done);
      }
    }
  }
  if (wake) (void)::eventfd_write(wakeFd_, 1);
  if (reportGone) hostGone_.report();
}

void PcmOutput::setChannels(int channels) {
  MIVEX_EXPECTS(channels == 1 || channels == 2);
  MutexLock order(writeLock_);
  MutexLock guard(ringLock_);
  const size_t frameBytes = 2 * static_cast<size_t>(channels);
  frameOrigin_ = taken_ + size_;
  if (frameBytes == frameBytes_) return;
  // What waits moves to the front of the new ring; a piece in flight is a copy, and
  // the serving thread moves on by what fd took of it from the same head.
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
  MutexLock order(writeLock_);
  MutexLock guard(ringLock_);
  return taken_ + size_;
}

uint64_t PcmOutput::settle(std::chrono::milliseconds limit) {
  MutexLock order(writeLock_);
  MutexLock lock(ringLock_);
  lock.waitFor(drained_, limit, [this]() REQUIRES(ringLock_) { return size_ == 0 || gone_; });
  if (!gone_) {
    // The serving thread's write never blocks, so the piece it holds is back at once.
    lock.wait(drained_, [this]() REQUIRES(ringLock_) { return inFlight_ == 0 || gone_; });
    dropWaiting();
  }
  return taken_ + size_;
}

void PcmOutput::serveUntil(int until) {
  MutexLock lock(ringLock_);
  for (;;) {
    const bool due = size_ > 0 && !gone_;
    const bool dropsRecent = std::chrono::steady_clock::now() - lastDrop_ < kDropsRecent;
    const bool report = !finishing_;
    lock.unlock();
    if (report) drops_.reportDue();
    pollfd p[] = {{until, POLLIN, 0}, {wakeFd_, POLLIN, 0}, {output_.fd(), POLLOUT, 0}};
    // Without its wake-up fd (none could be made) it looks for work now and then.
    const int timeout = dropsRecent ? kReportWhileIdleMs : wakeFd_ < 0 ? kPollMs : -1;
    const int ready = ::poll(p, due ? 3 : 2, timeout);
    if (ready > 0 && p[0].revents != 0) return;
    eventfd_t count = 0;
    if (ready > 0 && p[1].revents != 0) (void)::eventfd_read(wakeFd_, &count);
    lock.lock();
    if (ready <= 0 || p[2].revents == 0 || size_ == 0 || gone_) continue;
    takePiece();
    // Only this thread changes piece_; the audio path may copy from it meanwhile.
    const uint8_t* piece = piece_.data();
    const size_t pieceSize = piece_.size();
    lock.unlock();
    const ssize_t n = output_.write(piece, pieceSize);
    lock.lock();
    if (pieceWritten(n)) {
      lock.unlock();
      hostGone_.report();
      lock.lock();
    }
  }
}

bool PcmOutput::pieceWritten(ssize_t result) {
  inFlight_ = 0;
  drained_.notify_all();
  if (result < 0) {
    noteWriteError(result);
    return gone_;
  }
  const auto n = static_cast<size_t>(result);
  if (n == 0) return false;
  head_ = (head_ + n) % ring_.size();
  size_ -= n;
  taken_ += n;
  moved_ = std::chrono::steady_clock::now();
  return false;
}

void PcmOutput::finish(std::chrono::milliseconds patience) {
  MutexLock lock(ringLock_);
  finishing_ = true;  // the process's last line has been written
  moved_ = std::chrono::steady_clock::now();
  while (size_ > 0 && !gone_ && std::chrono::steady_clock::now() - moved_ < patience) {
    lock.waitFor(drained_, std::chrono::milliseconds(kPollMs));
  }
}

}  // namespace mivex
