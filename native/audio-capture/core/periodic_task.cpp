/*
 * Runs a callback on its own thread between timed waits that the destructor's flag cuts short.
 */
#include "core/periodic_task.h"

#include <pthread.h>

namespace mivex {

PeriodicTask::PeriodicTask(std::string name, std::chrono::milliseconds interval,
                           std::function<void()> task)
    : name_(std::move(name)), interval_(interval), task_(std::move(task)) {
  thread_ = std::thread([this] { run(); });
}

PeriodicTask::~PeriodicTask() {
  {
    MutexLock guard(lock_);
    ending_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void PeriodicTask::run() {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  MutexLock lock(lock_);
  while (!lock.waitFor(wake_, interval_, [this]() REQUIRES(lock_) { return ending_; })) {
    // Unlocked during the task, so the destructor can set ending_ meanwhile; the next wait then
    // returns at once.
    lock.unlock();
    task_();
    lock.lock();
  }
}

}  // namespace mivex
