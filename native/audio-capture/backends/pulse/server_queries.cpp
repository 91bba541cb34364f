/*
 * Turns PulseAudio's asynchronous introspection requests into blocking look-ups. A query gives
 * runList a lambda that starts its request; runList calls it under the loop lock and waits until
 * the deadline, while the callbacks fill a ListReply on its stack. Each record passes through
 * detailsOf inside the callback, because PulseAudio's strings last only that long. Look-ups by
 * name then go through single, which turns an empty reply into an error.
 */
#include "backends/pulse/server_queries.h"

namespace mivex {
namespace {

constexpr const char* kTimedOut = "timed out waiting for the audio server";

// The type inside the optional that detailsOf returns for a record, so pa_sink_info gives
// SinkDetails; a new record type needs only its own detailsOf overload, declared before this.
template <typename Info>
using DetailsOf = typename decltype(detailsOf(std::declval<const Info&>()))::value_type;

// The records of one reply; a negative eol is the server's error.
template <typename Info>
struct ListReply {
  std::vector<DetailsOf<Info>> items;
  bool failed = false;
};

template <typename Info>
void collect(pa_context*, const Info* info, int eol, void* out) {
  // out is the address runList passed as userdata, so Info here must be the type that ListReply
  // was made with.
  auto& reply = *static_cast<ListReply<Info>*>(out);
  if (eol < 0) reply.failed = true;
  // The call that closes a list has a positive eol and no record. A list without records therefore
  // ends with no items and failed still false, which is a success.
  if (!info) return;
  if (auto item = detailsOf(*info)) reply.items.push_back(std::move(*item));
}

// The server information reply has no end-of-list mark: no record is its error.
void collectServer(pa_context* context, const pa_server_info* info, void* out) {
  collect(context, info, info ? 0 : -1, out);
}

// if constexpr drops the branch not taken, so auto can deduce one of two pointer types: the server
// callback takes no eol, the list callbacks do.
template <typename Info>
constexpr auto collectorOf() {
  if constexpr (std::is_same_v<Info, pa_server_info>) {
    return &collectServer;
  } else {
    return &collect<Info>;
  }
}

// Runs one request, start(callback, userdata), under the loop lock and turns its
// outcome into an error text.
template <typename Info, typename Start>
std::optional<std::vector<DetailsOf<Info>>> runList(PulseConnection& connection, pa_usec_t deadline,
                                                    PlatformError& error, Start start) {
  ListReply<Info> reply;
  PulseConnection::Lock lock(connection);
  if (!connection.waitFor(start(collectorOf<Info>(), &reply), deadline)) {
    // A connection that is still ready means the deadline passed; otherwise its own error tells
    // why the wait ended.
    error.description = connection.isReady() ? kTimedOut : connection.lastError();
    return std::nullopt;
  }
  // The wait can succeed although the server refused the request. The error is read before the
  // lock is released, so no other request can replace it first.
  if (reply.failed) {
    error.description = connection.lastError();
    return std::nullopt;
  }
  // items is a member, not a local variable, so without the move it would be copied.
  return std::move(reply.items);
}

// The one record a look-up by name gives; what names it leads its error.
template <typename T>
std::optional<T> single(std::optional<std::vector<T>> items, const std::string& what,
                        PlatformError& error) {
  if (!items) {
    // runList has already filled the description, which gives for example "source mic: timed out
    // waiting for the audio server".
    error.description = what + ": " + error.description;
    return std::nullopt;
  }
  if (items->empty()) {
    error.description = what + ": No such entity";
    return std::nullopt;
  }
  return std::move(items->front());
}

// Building a std::string from a null pointer is undefined, and PulseAudio may leave such fields
// null.
std::string textOf(const char* text) {
  return text ? text : "";
}

}  // namespace

std::optional<ServerDefaults> detailsOf(const pa_server_info& info) {
  return ServerDefaults{textOf(info.default_sink_name), textOf(info.default_source_name)};
}

std::optional<SourceDetails> detailsOf(const pa_source_info& info) {
  // The values follow the field order of SourceDetails; rate and channels are both uint32_t there,
  // so swapping them would still compile.
  return SourceDetails{textOf(info.name),     textOf(info.description),
                       info.sample_spec.rate, info.sample_spec.channels,
                       info.channel_map,      info.monitor_of_sink != PA_INVALID_INDEX};
}

std::optional<SinkDetails> detailsOf(const pa_sink_info& info) {
  return SinkDetails{textOf(info.name), textOf(info.description), info.sample_spec.rate,
                     info.sample_spec.channels, textOf(info.monitor_source_name)};
}

std::optional<ServerDefaults> queryServerDefaults(PulseConnection& connection, pa_usec_t deadline,
                                                  PlatformError& error) {
  auto items = runList<pa_server_info>(connection, deadline, error, [&](auto callback, void* out) {
    return pa_context_get_server_info(connection.context(), callback, out);
  });
  if (!items || items->empty()) return std::nullopt;
  // A missing server record counts as failed and detailsOf always gives a value here, so a
  // successful reply holds an item.
  return std::move(items->front());
}

std::optional<SourceDetails> querySource(PulseConnection& connection, const std::string& name,
                                         pa_usec_t deadline, PlatformError& error) {
  auto items = runList<pa_source_info>(connection, deadline, error, [&](auto callback, void* out) {
    return pa_context_get_source_info_by_name(connection.context(), name.c_str(), callback, out);
  });
  return single(std::move(items), "source " + name, error);
}

std::optional<std::vector<SourceDetails>> querySources(PulseConnection& connection,
                                                       pa_usec_t deadline, PlatformError& error) {
  // An empty vector means the server has no sources; only nullopt is a failure.
  return runList<pa_source_info>(connection, deadline, error, [&](auto callback, void* out) {
    return pa_context_get_source_info_list(connection.context(), callback, out);
  });
}

std::optional<std::vector<SinkDetails>> querySinks(PulseConnection& connection, pa_usec_t deadline,
                                                   PlatformError& error) {
  return runList<pa_sink_info>(connection, deadline, error, [&](auto callback, void* out) {
    return pa_context_get_sink_info_list(connection.context(), callback, out);
  });
}

}  // namespace mivex
