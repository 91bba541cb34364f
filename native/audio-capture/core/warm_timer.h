#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <optional>
#include <thread>

#include "annotated_mutex.h"

namespace mivex {

// Calls `due` on a thread of its own ("mivex-warm") once the armed moment has passed;
// arming again moves the moment, disarming forgets it. The thread starts with the
// first arm; the destructor waits for a call in progress.
class WarmTimer {
 public:
  using Clock = std::chrono::steady_clock;

  explicit WarmTimer(std::function<void()> due) : due_(std::move(due)) {}
  ~WarmTimer();
  WarmTimer(const WarmTimer&) = delete;
  WarmTimer& operator=(const WarmTimer&) = delete;

  void arm(Clock::time_point at);
  void disarm();

 private:
  void run();

  const std::function<void()> due_;
  Mutex lock_;
  std::condition_variable wake_;  // with lock_
  std::optional<Clock::time_point> at_ GUARDED_BY(lock_);
  bool ending_ GUARDED_BY(lock_) = false;
  std::thread thread_ GUARDED_BY(lock_);
};

}  // namespace mivex
