/*
 * Shares one server connection through a weak reference and opens another once the old one has
 * expired, is not ready or left a wait unanswered.
 */
#include "backends/pulse/shared_connection.h"

#include <pulse/rtclock.h>

namespace mivex {

std::shared_ptr<PulseConnection> SharedConnection::acquire(PlatformError& error) {
  std::shared_ptr<PulseConnection> connection = current_.lock();
  if (connection) {
    // Scoped to this block, so the lock is released before connection is replaced below.
    PulseConnection::Lock lock(*connection);
    if (connection->isReady() && !connection->unanswered()) return connection;
  }
  const pa_usec_t timedOutAt = lastTimeout_->load();
  if (timedOutAt != 0 && pa_rtclock_now() < timedOutAt + kServerTimeoutUsec) {
    error.description = "timed out waiting for the audio server at " + serverLocation();
    return nullptr;
  }
  connection = PulseConnection::open("mivex audio capture", error, lastTimeout_);
  current_ = connection;
  return connection;
}

}  // namespace mivex
