#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backends/pulse/pulse_connection.h"

namespace mivex {

// Synchronous look-ups on a connected server, each bounded by the deadline given.
// Called from the command worker without the loop lock; they take it themselves.
// On failure they return nullopt and describe the error.

struct ServerDefaults {
  std::string sinkName;
  std::string sourceName;
};

struct SourceDetails {
  std::string name;
  std::string description;
  uint32_t rate = 0;
  uint32_t channels = 0;
  pa_channel_map channelMap{};
  bool isMonitor = false;  // the monitor of a sink, not a capture device
};

struct SinkDetails {
  std::string name;
  std::string description;
  uint32_t rate = 0;
  uint32_t channels = 0;
  std::string monitorSourceName;
};

// What a server record becomes; nullopt leaves the record out of a list.
std::optional<ServerDefaults> detailsOf(const pa_server_info& info);
std::optional<SourceDetails> detailsOf(const pa_source_info& info);
std::optional<SinkDetails> detailsOf(const pa_sink_info& info);

std::optional<ServerDefaults> queryServerDefaults(PulseConnection& connection, pa_usec_t deadline,
                                                  PlatformError& error);
std::optional<SourceDetails> querySource(PulseConnection& connection, const std::string& name,
                                         pa_usec_t deadline, PlatformError& error);
std::optional<std::vector<SourceDetails>> querySources(PulseConnection& connection,
                                                       pa_usec_t deadline, PlatformError& error);
std::optional<std::vector<SinkDetails>> querySinks(PulseConnection& connection, pa_usec_t deadline,
                                                   PlatformError& error);

}  // namespace mivex
