#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace mivex {

// Keeps blocks in the order in which they were mixed when two threads mix them: each
// takes a ticket while it mixes (under the mixer's lock) and writes in the ticket's turn,
// after the mixer's lock is released. The turn's own mutex is held only to look at whose
// turn it is, never while writing. With one delivering thread no one ever waits.
class EmitTurns {
 public:
  // REQUIRES: the mixer's lock held, so tickets follow the order of mixing.
  uint64_t take() { return issued_++; }
  void await(uint64_t ticket);
  void done();

 private:
  uint64_t issued_ = 0;  // GUARDED_BY(the mixer's lock)
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t serving_ = 0;  // GUARDED_BY(mutex_)
};

}  // namespace mivex
