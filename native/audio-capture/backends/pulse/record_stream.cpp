#include "backends/pulse/record_stream.h"

namespace mivex {

std::optional<PlatformError> awaitRecordStream(PulseConnection& connection, pa_stream* stream,
                                               const std::string& expectedDevice,
                                               pa_usec_t deadline, const char* what) {
  const bool settled = connection.waitUntil(
      [stream] { return pa_stream_get_state(stream) != PA_STREAM_CREATING; }, deadline);
  if (pa_stream_get_state(stream) != PA_STREAM_READY) {
    return PlatformError{settled ? connection.lastError()
                                 : std::string("timed out starting ") + what};
  }
  std::string mismatch = deviceMismatch(stream, expectedDevice);
  if (!mismatch.empty()) return PlatformError{std::move(mismatch)};
  return std::nullopt;
}

std::string deviceMismatch(pa_stream* stream, const std::string& expected) {
  const char* device = pa_stream_get_device_name(stream);
  if (device && expected == device) return "";
  return "the server connected " + std::string(device ? device : "(none)") + " instead of " +
         expected;
}

}  // namespace mivex
