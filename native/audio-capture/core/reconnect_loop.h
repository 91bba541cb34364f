#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <string>
#include <thread>

#include "annotated_mutex.h"

namespace mivex {

// Brings a capture back after its audio server went away, on a thread of its own
// ("mivex-reconnect") that lives for one round: begin once, then attempts with a pause
// before each, from kFirstPause doubling to kLongestPause, until one succeeds or the
// round is cancelled. A trigger during a round runs another round after it, so a server
// lost again right after coming back is not missed.
class ReconnectLoop {
 public:
  static constexpr std::chrono::milliseconds kFirstPause{100};
  static constexpr std::chrono::milliseconds kLongestPause{2000};

  // begin(reason): false when there is nothing to bring back. attempt(): true when done.
  ReconnectLoop(std::function<bool(const std::string&)> begin, std::function<bool()> attempt);
  // Cancels and waits for the round in progress.
  ~ReconnectLoop();
  ReconnectLoop(const ReconnectLoop&) = delete;
  ReconnectLoop& operator=(const ReconnectLoop&) = delete;

  // Any thread; takes a short lock and never waits on a round.
  void trigger(const std::string& reason) EXCLUDES(lock_);
  // Ends the pauses of the round in progress and any round asked for; an attempt that
  // runs finishes first.
  void cancel() EXCLUDES(lock_);
  // Waits for the round's thread to end; called without a lock that its steps take.
  void join() EXCLUDES(lock_);

 private:
  void run() EXCLUDES(lock_);
  // The pause before the next attempt; false when cancelled during it.
  bool pause(std::chrono::milliseconds length) EXCLUDES(lock_);

  const std::function<bool(const std::string&)> begin_;
  const std::function<bool()> attempt_;
  Mutex lock_;
  std::condition_variable wake_;           // with lock_
  bool active_ GUARDED_BY(lock_) = false;  // a round's thread runs
  bool again_ GUARDED_BY(lock_) = false;
  bool cancelled_ GUARDED_BY(lock_) = false;
  std::string reason_ GUARDED_BY(lock_);
  std::thread thread_ GUARDED_BY(lock_);
};

}  // namespace mivex
