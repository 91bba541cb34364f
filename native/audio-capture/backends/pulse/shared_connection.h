#pragma once

#include <memory>

#include "backends/pulse/pulse_connection.h"

namespace mivex {

// The one server connection that a capture's system stream and microphone
// share, so that both streams deliver on one loop thread. Each user holds
// it from its start to its stop; it closes when the last one lets go. A connection
// that failed is never handed out again. Called from the command worker only.
class SharedConnection {
 public:
  // The connection in use while it is good, otherwise a new one; nullptr and error set
  // when none can be made. A server that left a wait unanswered is not waited for again
  // for as long (kServerTimeout), so that one START meets one timeout, not one per source.
  std::shared_ptr<PulseConnection> acquire(PlatformError& error);

 private:
  std::weak_ptr<PulseConnection> current_;
  const PulseConnection::TimeoutNote lastTimeout_ = std::make_shared<std::atomic<pa_usec_t>>(0);
};

}  // namespace mivex
