#pragma once

#include <memory>

#include "backends/pulse/pulse_connection.h"

namespace mivex {

// The one server connection that a capture's content query, system stream and
// microphone share, so that both streams deliver on one loop thread. Each user holds
// it from its start to its stop; it closes when the last one lets go. A connection
// that failed is never handed out again. Called from the command worker only.
class SharedConnection {
 public:
  // The connection in use while it is good, otherwise a new one; nullptr and error set
  // when none can be made.
  std::shared_ptr<PulseConnection> acquire(PlatformError& error);
  // Keeps the connection open until the next acquire: the content query hands it on
  // to the stream that is started from its answer.
  void keepForNext(std::shared_ptr<PulseConnection> connection) { kept_ = std::move(connection); }

 private:
  std::weak_ptr<PulseConnection> current_;
  std::shared_ptr<PulseConnection> kept_;
};

}  // namespace mivex
