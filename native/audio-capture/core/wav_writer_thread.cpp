#include "core/wav_writer_thread.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>

#include "core/wav_writer.h"
#include "precondition.h"

namespace mivex {
namespace {

// What waits is written every quarter of a second, or sooner once a writer holds a
// quarter of a second of audio.
constexpr auto kBatchInterval = std::chrono::milliseconds(250);

}  // namespace

WavWriterThread::WavWriterThread() {
  thread_ = std::thread([this] { run(); });
}

WavWriterThread::~WavWriterThread() {
  {
    MutexLock guard(lock_);
    MIVEX_EXPECTS(writers_.empty());
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void WavWriterThread::attach(WavWriter* writer) {
  MutexLock guard(lock_);
  writers_.push_back(writer);
}

void WavWriterThread::detach(WavWriter* writer) {
  MutexLock lock(lock_);
  lock.wait(idle_, [&]() REQUIRES(lock_) { return busy_ != writer; });
  writers_.erase(std::remove(writers_.begin(), writers_.end(), writer), writers_.end());
}

void WavWriterThread::nudge() {
  due_.store(true);
  wake_.notify_one();
}

void WavWriterThread::run() {
  pthread_setname_np(pthread_self(), "mivex-wav");
  MutexLock lock(lock_);
  for (;;) {
    lock.waitFor(wake_, kBatchInterval, [&]() REQUIRES(lock_) { return ending_ || due_.load(); });
    if (ending_) return;
    due_.store(false);
    // Indexes, not iterators: a writer may detach while its neighbour's batch is written.
    for (size_t i = 0; i < writers_.size(); ++i) {
      WavWriter* writer = writers_[i];
      busy_ = writer;
      lock.unlock();
      writer->writeQueued();
      lock.lock();
      busy_ = nullptr;
      idle_.notify_all();
    }
  }
}

}  // namespace mivex
