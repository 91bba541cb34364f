#include "backends/pulse/pulse_screen_capture.h"

#include <algorithm>

#include "backends/pulse/pulse_capture_stream.h"
#include "backends/pulse/server_queries.h"

namespace mivex {
namespace {

// Both servers stand this null sink in when no output exists; it plays nowhere.
constexpr const char* kPlaceholderSink = "auto_null";

// The sink to capture first: the one PULSE_SINK chose, or the default.
std::optional<std::string> leadingSink(PulseConnection& connection,
                                       const std::vector<SinkDetails>& sinks, pa_usec_t deadline,
                                       PlatformError& error) {
  const std::string& chosen = connection.chosenSink();
  if (chosen.empty()) {
    auto defaults = queryServerDefaults(connection, deadline, error);
    if (!defaults) return std::nullopt;
    return defaults->sinkName;
  }
  const bool exists = std::any_of(sinks.begin(), sinks.end(),
                                  [&](const SinkDetails& sink) { return sink.name == chosen; });
  if (exists) return chosen;
  error.description = "PULSE_SINK: sink " + chosen + ": No such entity";
  return std::nullopt;
}

std::optional<ShareableContent> readContent(PulseConnection& connection, PlatformError& error) {
  const pa_usec_t deadline = PulseConnection::deadline();
  auto sinks = querySinks(connection, deadline, error);
  if (!sinks) return std::nullopt;
  auto leading = leadingSink(connection, *sinks, deadline, error);
  if (!leading) return std::nullopt;
  // The controller leaves its own process out of the capture by these.
  auto clients = queryClients(connection, deadline, error);
  if (!clients) return std::nullopt;

  std::stable_partition(sinks->begin(), sinks->end(),
                        [&](const SinkDetails& sink) { return sink.name == *leading; });
  ShareableContent content;
  for (const auto& sink : *sinks)
    if (sink.name != kPlaceholderSink)
      content.displays.push_back(Display{sink.index, sink.name, sink.description});
  for (const auto& client : *clients)
    content.applications.push_back(RunningApplication{client.processID, client.name});
  return content;
}

}  // namespace

void PulseScreenCapture::getShareableContent(bool, bool, ShareableContentCompletion completion) {
  PlatformError error;
  std::optional<ShareableContent> content;
  if (auto connection = share_->acquire(error)) {
    content = readContent(*connection, error);
    // Without a display no stream follows to take the connection over.
    if (content && !content->displays.empty()) share_->keepForNext(std::move(connection));
  }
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
  return std::make_unique<PulseCaptureStream>(share_, filter.display.name, configuration);
}

}  // namespace mivex
