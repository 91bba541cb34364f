#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>

#include "annotated_mutex.h"

namespace mivex {

// Runs one task later, on a thread of its own that lives until the task has run: at its
// time, or at once when hurried. schedule, hurry and cancel are called on one thread at
// a time (the owner's), never from the task itself.
class DeferredTask {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit DeferredTask(std::string name);
  // Cancels.
  ~DeferredTask();
  DeferredTask(const DeferredTask&) = delete;
  DeferredTask& operator=(const DeferredTask&) = delete;

  // Runs task at `at` (at once when that has passed). A task scheduled before has run by
  // then, or was cancelled.
  void schedule(Time at, std::function<void()> task);
  // Runs the task now unless it has begun; returns once it has run.
  void hurry();
  // Drops the task unless it has begun; returns once a task that began has run.
  void cancel();

 private:
  void run(Time at);
  void join();

  const std::string name_;
  Mutex lock_;
  std::condition_variable wake_;  // with lock_
  std::function<void()> task_ GUARDED_BY(lock_);
  bool hurried_ GUARDED_BY(lock_) = false;
  std::thread thread_;  // the owner's
};

}  // namespace mivex
