/*
 * A single thread sleeps until the armed moment, forgets it, makes the call and waits for the
 * next.
 */
#include "core/warm_timer.h"

#include <pthread.h>

namespace mivex {

WarmTimer::~WarmTimer() {
  std::thread thread;
  {
    MutexLock hold(lock_);
    ending_ = true;
    // Moved out so that the join happens without the lock, which run() needs to see ending_.
    thread = std::move(thread_);
  }
  wake_.notify_one();
  if (thread.joinable()) thread.join();
}

void WarmTimer::arm(Clock::time_point at) {
  {
    MutexLock hold(lock_);
    at_ = at;
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_one();
}

void WarmTimer::disarm() {
  MutexLock hold(lock_);
  // No wake is needed: the thread finds nothing armed when its old wait ends.
  at_.reset();
}

void WarmTimer::run() {
  pthread_setname_np(pthread_self(), "mivex-warm");
  MutexLock lock(lock_);
  while (!ending_) {
    if (!at_) {
      lock.wait(wake_, [this]() REQUIRES(lock_) { return ending_ || at_.has_value(); });
      continue;
    }
    const Clock::duration left = *at_ - Clock::now();
    if (left > Clock::duration::zero()) {
      lock.waitFor(wake_, left);
      continue;
    }
    at_.reset();
    // Unlocked so that the call may itself arm or disarm; a moment armed meanwhile survives, as
    // the old one is already cleared.
    lock.unlock();
    due_();
    lock.lock();
  }
}

}  // namespace mivex
