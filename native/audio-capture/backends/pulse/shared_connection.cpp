#include "backends/pulse/shared_connection.h"

namespace mivex {

std::shared_ptr<PulseConnection> SharedConnection::acquire(PlatformError& error) {
  std::shared_ptr<PulseConnection> connection = current_.lock();
  if (connection) {
    PulseConnection::Lock lock(*connection);
    if (connection->isReady()) return connection;
  }
  connection = PulseConnection::open("mivex audio capture", error);
  current_ = connection;
  return connection;
}

}  // namespace mivex
