#include "backends/pulse/server_queries.h"

#include <charconv>
#include <cstring>

namespace mivex {
namespace {

constexpr const char* kTimedOut = "timed out waiting for the audio server";

// Collects the entries of a list reply; a negative eol is the server's error.
template <typename T>
struct ListReply {
  std::vector<T> items;
  bool failed = false;
};

template <typename T>
void collect(ListReply<T>& reply, int eol, std::optional<T> item) {
  if (eol < 0) reply.failed = true;
  if (item) reply.items.push_back(std::move(*item));
}

// Runs one request under the loop lock and turns its outcome into an error text.
template <typename T, typename Start>
std::optional<std::vector<T>> runList(PulseConnection& connection, pa_usec_t deadline,
                                      PlatformError& error, Start start) {
  ListReply<T> reply;
  PulseConnection::Lock lock(connection);
  if (!connection.waitFor(start(reply), deadline)) {
    error.description = PA_CONTEXT_IS_GOOD(pa_context_get_state(connection.context()))
                            ? kTimedOut
                            : connection.lastError();
    return std::nullopt;
  }
  if (reply.failed) {
    error.description = connection.lastError();
    return std::nullopt;
  }
  return std::move(reply.items);
}

std::string textOf(const char* text) {
  return text ? text : "";
}

std::optional<int64_t> processIdOf(const pa_proplist* properties) {
  const char* text = pa_proplist_gets(properties, PA_PROP_APPLICATION_PROCESS_ID);
  if (!text) return std::nullopt;
  int64_t pid = 0;
  const char* end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, pid);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return pid;
}

template <typename T>
std::optional<T> single(std::optional<std::vector<T>> items, const std::string& name,
                        PlatformError& error) {
  if (!items) return std::nullopt;
  if (items->empty()) {
    error.description = name + ": No such entity";
    return std::nullopt;
  }
  return std::move(items->front());
}

}  // namespace

SinkDetails sinkDetailsOf(const pa_sink_info& info) {
  return {info.index, textOf(info.name), textOf(info.monitor_source_name)};
}

std::optional<ServerDefaults> queryServerDefaults(PulseConnection& connection, pa_usec_t deadline,
                                                  PlatformError& error) {
  auto items = runList<ServerDefaults>(connection, deadline, error, [&](auto& reply) {
    return pa_context_get_server_info(
        connection.context(),
        [](pa_context*, const pa_server_info* info, void* out) {
          std::optional<ServerDefaults> item;
          if (info)
            item =
                ServerDefaults{textOf(info->default_sink_name), textOf(info->default_source_name)};
          collect(*static_cast<ListReply<ServerDefaults>*>(out), info ? 0 : -1, std::move(item));
        },
        &reply);
  });
  return single(std::move(items), "server information", error);
}

std::optional<SourceDetails> querySource(PulseConnection& connection, const std::string& name,
                                         pa_usec_t deadline, PlatformError& error) {
  auto items = runList<SourceDetails>(connection, deadline, error, [&](auto& reply) {
    return pa_context_get_source_info_by_name(
        connection.context(), name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* out) {
          std::optional<SourceDetails> item;
          if (info)
            item = SourceDetails{textOf(info->name), info->sample_spec.rate,
                                 info->sample_spec.channels, info->channel_map,
                                 info->monitor_of_sink != PA_INVALID_INDEX};
          collect(*static_cast<ListReply<SourceDetails>*>(out), eol, std::move(item));
        },
        &reply);
  });
  if (!items) error.description = "source " + name + ": " + error.description;
  return single(std::move(items), "source " + name, error);
}

std::optional<std::vector<SinkDetails>> querySinks(PulseConnection& connection, pa_usec_t deadline,
                                                   PlatformError& error) {
  return runList<SinkDetails>(connection, deadline, error, [&](auto& reply) {
    return pa_context_get_sink_info_list(
        connection.context(),
        [](pa_context*, const pa_sink_info* info, int eol, void* out) {
          std::optional<SinkDetails> item;
          if (info) item = sinkDetailsOf(*info);
          collect(*static_cast<ListReply<SinkDetails>*>(out), eol, std::move(item));
        },
        &reply);
  });
}

std::optional<SinkDetails> querySink(PulseConnection& connection, const std::string& name,
                                     pa_usec_t deadline, PlatformError& error) {
  auto items = runList<SinkDetails>(connection, deadline, error, [&](auto& reply) {
    return pa_context_get_sink_info_by_name(
        connection.context(), name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* out) {
          std::optional<SinkDetails> item;
          if (info) item = sinkDetailsOf(*info);
          collect(*static_cast<ListReply<SinkDetails>*>(out), eol, std::move(item));
        },
        &reply);
  });
  if (!items) error.description = "sink " + name + ": " + error.description;
  return single(std::move(items), "sink " + name, error);
}

std::optional<std::vector<ClientDetails>> queryClients(PulseConnection& connection,
                                                       pa_usec_t deadline, PlatformError& error) {
  return runList<ClientDetails>(connection, deadline, error, [&](auto& reply) {
    return pa_context_get_client_info_list(
        connection.context(),
        [](pa_context*, const pa_client_info* info, int eol, void* out) {
          std::optional<ClientDetails> item;
          if (info) {
            if (auto pid = processIdOf(info->proplist))
              item = ClientDetails{*pid, textOf(info->name)};
          }
          collect(*static_cast<ListReply<ClientDetails>*>(out), eol, std::move(item));
        },
        &reply);
  });
}

}  // namespace mivex
