#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>

#include "annotated_mutex.h"

namespace mivex {

// Runs a task on a thread of its own every interval until destroyed; the destructor
// waits for a run in progress. Built and destroyed on one thread.
class PeriodicTask {
 public:
  PeriodicTask(std::string name, std::chrono::milliseconds interval, std::function<void()> task);
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

 private:
  void run();

  const std::string name_;
  const std::chrono::milliseconds interval_;
  const std::function<void()> task_;
  Mutex lock_;
  std::condition_variable wake_;  // with lock_
  bool ending_ GUARDED_BY(lock_) = false;
  std::thread thread_;
};

}  // namespace mivex
