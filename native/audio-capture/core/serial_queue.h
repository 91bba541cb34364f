#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <string>
#include <thread>

#include "annotated_mutex.h"

namespace mivex {

// A labelled serial queue: one thread of its own runs the submitted tasks one at a
// time, in order of submission. Safe to submit from any thread. Destruction runs
// the tasks already queued, then joins the thread.
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> task);

  const std::string& label() const { return label_; }

 private:
  void run();

  const std::string label_;
  Mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  bool stopping_ GUARDED_BY(mutex_) = false;
  std::thread thread_;
};

}  // namespace mivex
