/*
 * Passes turns on by counting the finished ones.
 */
#include "core/emit_turns.h"

namespace mivex {

void EmitTurns::await(uint64_t ticket) {
  std::unique_lock<std::mutex> guard(mutex_);
  changed_.wait(guard, [&] { return serving_ == ticket; });
}

void EmitTurns::done() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    ++serving_;
  }
  // Wakes all waiters, since one picked alone might hold a later ticket.
  changed_.notify_all();
}

}  // namespace mivex
