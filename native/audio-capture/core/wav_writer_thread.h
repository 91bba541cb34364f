#pragma once

#include <atomic>
#include <condition_variable>
#include <thread>
#include <vector>

#include "annotated_mutex.h"

namespace mivex {

class WavWriter;

// The one thread that writes the files of the WavWriters attached to it (both of a
// recording share one): every quarter of a second, or once a writer says a batch waits,
// it writes each writer's queue in turn. A writer attaches when it is made and detaches
// before it writes its last blocks itself at close; the thread ends with the last
// shared_ptr to it. Takes no writer's lock while holding its own.
class WavWriterThread {
 public:
  WavWriterThread();
  // REQUIRES: no writer attached.
  ~WavWriterThread();
  WavWriterThread(const WavWriterThread&) = delete;
  WavWriterThread& operator=(const WavWriterThread&) = delete;

  void attach(WavWriter* writer) EXCLUDES(lock_);
  // When it returns, the thread is not writing for writer and never will again.
  void detach(WavWriter* writer) EXCLUDES(lock_);
  // A writer's queue has reached a batch: write it without waiting for the interval.
  // Takes no lock (the audio path calls it); a nudge the thread misses while it is busy
  // only waits for the next interval.
  void nudge();

 private:
  void run();

  Mutex lock_;
  std::condition_variable wake_;  // with lock_: work or the end
  std::condition_variable idle_;  // with lock_: busy_ changed
  std::vector<WavWriter*> writers_ GUARDED_BY(lock_);
  WavWriter* busy_ GUARDED_BY(lock_) = nullptr;  // the writer whose batch is being written
  std::atomic<bool> due_{false};
  bool ending_ GUARDED_BY(lock_) = false;
  std::thread thread_;
};

}  // namespace mivex
