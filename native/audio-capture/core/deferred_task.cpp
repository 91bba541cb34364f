/*
 * Runs a task on its own thread at a set time; hurry and cancel change the shared state under
 * lock_, wake that thread and then join it.
 */
#include "core/deferred_task.h"

#include <pthread.h>

#include <utility>

namespace mivex {

DeferredTask::DeferredTask(std::string name) : name_(std::move(name)) {}

DeferredTask::~DeferredTask() {
  cancel();
}

void DeferredTask::schedule(Time at, std::function<void()> task) {
  // Waits out an earlier task, even one not yet due; assigning to a thread that is still joinable
  // would end the process.
  join();
  {
    MutexLock hold(lock_);
    task_ = std::move(task);
    hurried_ = false;
  }
  thread_ = std::thread([this, at] { run(at); });
}

void DeferredTask::hurry() {
  {
    MutexLock hold(lock_);
    hurried_ = true;
  }
  wake_.notify_all();
  join();
}

void DeferredTask::cancel() {
  {
    MutexLock hold(lock_);
    task_ = nullptr;
  }
  wake_.notify_all();
  join();
}

void DeferredTask::join() {
  if (thread_.joinable()) thread_.join();
}

void DeferredTask::run(Time at) {
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  std::function<void()> task;
  {
    MutexLock hold(lock_);
    while (task_ && !hurried_) {
      const auto left = at - std::chrono::steady_clock::now();
      if (left <= Time::duration::zero()) break;
      hold.waitFor(wake_, left);
    }
    // Taken under the lock but run outside it, so cancel either empties task_ first or waits in
    // join for the run to end.
    task = std::exchange(task_, nullptr);
  }
  if (task) task();
}

}  // namespace mivex
