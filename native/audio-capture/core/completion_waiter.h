#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace mivex {

// Waits for a platform completion that may run on any thread, at most once
// counted, and possibly after the waiter has given up.
template <class T>
class CompletionWaiter {
 public:
  // The callable to hand to the platform; it keeps the shared state alive.
  auto handler() {
    return [state = state_](T value) {
      {
        std::lock_guard lock(state->mutex);
        if (state->value) return;
        state->value = std::move(value);
      }
      state->done.notify_all();
    };
  }

  // The value, or none when the limit passed first.
  std::optional<T> waitFor(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mutex);
    state_->done.wait_for(lock, limit, [&] { return state_->value.has_value(); });
    return state_->value;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<T> value;  // GUARDED_BY(mutex)
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace mivex
