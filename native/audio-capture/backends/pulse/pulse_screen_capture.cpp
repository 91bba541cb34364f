#include "backends/pulse/pulse_screen_capture.h"

#include <algorithm>

#include "backends/pulse/pulse_capture_stream.h"
#include "backends/pulse/server_queries.h"

namespace mivex {
namespace {

// Both servers stand this null sink in when no output exists; it plays nowhere.
constexpr const char* kPlaceholderSink = "auto_null";

std::optional<ShareableContent> readContent(PlatformError& error) {
  const pa_usec_t deadline = PulseConnection::deadline();
  auto connection = PulseConnection::open("mivex content", error);
  if (!connection) return std::nullopt;
  auto defaults = queryServerDefaults(*connection, deadline, error);
  if (!defaults) return std::nullopt;
  auto sinks = querySinks(*connection, deadline, error);
  if (!sinks) return std::nullopt;
  auto clients = queryClients(*connection, deadline, error);
  if (!clients) return std::nullopt;

  std::stable_partition(sinks->begin(), sinks->end(),
                        [&](const SinkDetails& sink) { return sink.name == defaults->sinkName; });
  ShareableContent content;
  for (const auto& sink : *sinks)
    if (sink.name != kPlaceholderSink) content.displays.push_back(Display{sink.index, sink.name, {}});
  for (const auto& client : *clients)
    content.applications.push_back(RunningApplication{client.processID, client.name});
  return content;
}

}  // namespace

void PulseScreenCapture::getShareableContent(bool, bool, ShareableContentCompletion completion) {
  PlatformError error;
  auto content = readContent(error);
  if (content) {
    completion(std::move(content), std::nullopt);
  } else {
    completion(std::nullopt, std::move(error));
  }
}

std::unique_ptr<CaptureStream> PulseScreenCapture::makeStream(
    const ContentFilter& filter, const StreamConfiguration& configuration) {
  // A monitor carries everything its sink plays, so the excluded applications cannot
  // be taken out; the tool itself plays nothing, so its own exclusion changes nothing.
  return std::make_unique<PulseCaptureStream>(filter.display.name, configuration);
}

}  // namespace mivex
