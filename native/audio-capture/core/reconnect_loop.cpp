#include "core/reconnect_loop.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace mivex {

ReconnectLoop::ReconnectLoop(std::function<bool(const std::string&)> begin,
                             std::function<bool()> attempt)
    : begin_(std::move(begin)), attempt_(std::move(attempt)) {}

ReconnectLoop::~ReconnectLoop() {
  cancel();
  join();
}

void ReconnectLoop::join() {
  std::thread ending;
  {
    MutexLock hold(lock_);
    ending = std::move(thread_);
  }
  if (ending.joinable()) ending.join();
}

void ReconnectLoop::trigger(const std::string& reason) {
  MutexLock hold(lock_);
  if (active_) {
    // A round that ends meanwhile finds its begin or attempt with nothing left to do.
    if (!again_) reason_ = reason;
    again_ = true;
    cancelled_ = false;
    return;
  }
  // A thread that ended its round has let go of the lock for good: joining is quick.
  if (thread_.joinable()) thread_.join();
  active_ = true;
  cancelled_ = false;
  reason_ = reason;
  thread_ = std::thread([this] { run(); });
}

void ReconnectLoop::cancel() {
  MutexLock hold(lock_);
  cancelled_ = true;
  again_ = false;
  wake_.notify_all();
}

bool ReconnectLoop::pause(std::chrono::milliseconds length) {
  MutexLock hold(lock_);
  return !hold.waitFor(wake_, length, [this]() REQUIRES(lock_) { return cancelled_; });
}

void ReconnectLoop::run() {
  pthread_setname_np(pthread_self(), "mivex-reconnect");
  for (;;) {
    std::string reason;
    {
      MutexLock hold(lock_);
      reason = reason_;
    }
    if (begin_(reason)) {
      auto length = kFirstPause;
      while (pause(length) && !attempt_()) length = std::min(length * 2, kLongestPause);
    }
    MutexLock hold(lock_);
    if (!again_) {
      active_ = false;
      return;
    }
    again_ = false;
  }
}

}  // namespace mivex
