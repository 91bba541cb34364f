/*
 * Opens capture sources and lists devices over one shared connection holder, which is passed to
 * each source it makes. A listing acquires a connection from that holder, then asks for the
 * defaults, the sources and the sinks in turn and merges the answers into one vector. Device
 * watching is kept apart: the watcher is given only the event handler, not the holder.
 */
#include "backends/pulse/pulse_platform.h"

#include "backends/pulse/device_watcher.h"
#include "backends/pulse/pulse_microphone_source.h"
#include "backends/pulse/pulse_monitor_source.h"
#include "backends/pulse/server_queries.h"

namespace mivex {
namespace {

std::optional<std::vector<DeviceListing>> readDevices(PulseConnection& connection,
                                                      PlatformError& error) {
  // Taken once, so the three queries share one time limit. The first that fails ends the listing
  // with its error, and no partial list is returned.
  const pa_usec_t deadline = PulseConnection::deadline();
  auto defaults = queryServerDefaults(connection, deadline, error);
  if (!defaults) return std::nullopt;
  auto sources = querySources(connection, deadline, error);
  if (!sources) return std::nullopt;
  auto sinks = querySinks(connection, deadline, error);
  if (!sinks) return std::nullopt;
  std::vector<DeviceListing> devices;
  // Sources come first: with 3 sources and 2 sinks, the sinks sit at indexes 3 and 4. A default
  // name that matches no entry leaves that kind without a default.
  for (const auto& s : *sources)
    devices.push_back({DeviceListing::Kind::source, s.name, s.description, s.rate, s.channels,
                       s.name == defaults->sourceName, s.isMonitor});
  for (const auto& s : *sinks)
    devices.push_back({DeviceListing::Kind::sink, s.name, s.description, s.rate, s.channels,
                       s.name == defaults->sinkName, false});
  return devices;
}

// The sources of one capture share one connection, so all of them deliver on its loop thread.
class PulsePlatform : public Platform {
 public:
  std::unique_ptr<CaptureSource> openSource(const SourceDescription& description,
                                            SourceCallbacks callbacks) override {
    // Any kind other than monitor opens a microphone.
    if (description.kind == SourceKind::monitor)
      return std::make_unique<PulseMonitorSource>(share_, description.device, std::move(callbacks),
                                                  description.fragmentMs);
    return std::make_unique<PulseMicrophoneSource>(share_, description.device, std::move(callbacks),
                                                   description.fragmentMs);
  }
  std::optional<std::vector<DeviceListing>> listDevices(PlatformError& error) override {
    auto connection = share_->acquire(error);
    if (!connection) return std::nullopt;
    return readDevices(*connection, error);
  }
  void abandonWaits() override { abandonServerWaits(); }
  void watchDevices(DeviceEventHandler handler) override {
    // The new watcher is built before the assignment destroys an earlier one.
    watcher_ = std::make_unique<DeviceWatcher>(std::move(handler));
    // Dropping a watcher that did not start keeps watcher_ either null or started.
    if (!watcher_->start()) watcher_.reset();
  }

 private:
  // A PulseMonitorSource keeps its own reference, so the holder can outlive the platform.
  std::shared_ptr<SharedConnection> share_ = std::make_shared<SharedConnection>();
  std::unique_ptr<DeviceWatcher> watcher_;
};

}  // namespace

std::unique_ptr<Platform> makePulsePlatform() {
  return std::make_unique<PulsePlatform>();
}

}  // namespace mivex
