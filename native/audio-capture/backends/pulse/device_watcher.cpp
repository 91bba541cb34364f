/*
 * Follows the server's devices, defaults and card profiles and turns what changes into events for
 * the handler. Once the context is ready, onReady asks for the full lists to learn what exists,
 * then subscribes; from there onEvent looks up what is new or changed, and the answers reach the
 * handler through remember, onCardInfo or onDefaults. Removals are told from the remembered copy.
 * When the connection fails, a timer leads through onRetry to a new context, and onReady starts
 * again from empty maps.
 */
#include "backends/pulse/device_watcher.h"

#include <algorithm>

#include "backends/pulse/server_queries.h"

namespace mivex {
namespace {

constexpr std::chrono::milliseconds kFirstPause{100};
constexpr std::chrono::milliseconds kLongestPause{1000};

using Kind = DeviceListing::Kind;
using Change = DeviceEvent::Change;

DeviceWatcher& watcherOf(void* self) {
  return *static_cast<DeviceWatcher*>(self);
}

// These overloads let the one onDeviceInfo template serve sources and sinks, chosen by the record
// type at compile time.
Kind kindOf(const pa_source_info&) {
  return Kind::source;
}
Kind kindOf(const pa_sink_info&) {
  return Kind::sink;
}
bool isMonitor(const SourceDetails& details) {
  return details.isMonitor;
}
bool isMonitor(const SinkDetails&) {
  return false;
}

DeviceEvent eventOf(Change change, Kind kind, const std::string& name,
                    const std::string& description) {
  DeviceEvent event;
  event.change = change;
  event.kind = kind;
  event.name = name;
  event.description = description;
  return event;
}

}  // namespace

template <typename Info, bool Tell>
void DeviceWatcher::onDeviceInfo(pa_context*, const Info* info, int eol, void* self) {
  // PulseAudio calls once per record with eol at 0, then once more without a record: eol is
  // positive at the end of the list and negative on an error.
  if (eol != 0 || !info) return;
  if (auto details = detailsOf(*info))
    watcherOf(self).remember(kindOf(*info), info->index,
                             {details->name, details->description, isMonitor(*details)}, Tell);
}

template <bool Tell>
void DeviceWatcher::onCardInfo(pa_context*, const pa_card_info* info, int eol, void* self) {
  if (eol != 0 || !info) return;
  auto card = detailsOf(*info);
  if (!card) return;
  auto change = watcherOf(self).cards_.update(std::move(*card));
  // The record is stored either way; Tell decides only whether a switch is reported.
  if (Tell && change) watcherOf(self).handler_(*change);
}

DeviceWatcher::DeviceWatcher(DeviceEventHandler handler)
    : handler_(std::move(handler)), pause_(kFirstPause) {}

bool DeviceWatcher::start() {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) return false;
  pa_threaded_mainloop_set_name(loop_, "mivex-devices");
  // Taken before the loop starts, so its thread cannot dispatch anything until connect() has set
  // up the context.
  pa_threaded_mainloop_lock(loop_);
  const bool started = pa_threaded_mainloop_start(loop_) == 0;
  if (started) connect();
  pa_threaded_mainloop_unlock(loop_);
  return started;
}

DeviceWatcher::~DeviceWatcher() {
  if (!loop_) return;
  pa_threaded_mainloop_lock(loop_);
  // retry_ is set only while a timer is pending, since onRetry clears it.
  if (retry_) pa_threaded_mainloop_get_api(loop_)->time_free(retry_);
  if (context_) {
    // Disconnecting changes the context's state; with the callback still in place, that would run
    // retryLater and plan a new attempt during teardown.
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
  }
  // Must come before the stop, which waits for the loop thread to end; that thread needs the lock
  // to finish.
  pa_threaded_mainloop_unlock(loop_);
  pa_threaded_mainloop_stop(loop_);
  if (context_) pa_context_unref(context_);
  pa_threaded_mainloop_free(loop_);
}

// On the loop thread, with no context in use.
void DeviceWatcher::connect() {
  context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "mivex-audio-capture devices");
  // onRetry copes with a null context, so this failure takes the same path as a refused
  // connection.
  if (!context_) return retryLater();
  pa_context_set_state_callback(context_, &DeviceWatcher::onContextState, this);
  // The flag keeps the library from launching a server of its own when none is running.
  if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) retryLater();
}

void DeviceWatcher::retryLater() {
  // One failure can arrive twice, from the connect call and from the state callback; the pending
  // timer covers both, and the pause grows once.
  if (retry_) return;
  const auto wait = std::chrono::duration_cast<std::chrono::microseconds>(pause_).count();
  timeval when{};
  pa_timeval_add(pa_gettimeofday(&when), wait);
  retry_ = pa_threaded_mainloop_get_api(loop_)->time_new(pa_threaded_mainloop_get_api(loop_), &when,
                                                         &DeviceWatcher::onRetry, this);
  // Doubles for the next attempt, so the waits run 100, 200, 400, 800 and then 1000 ms.
  pause_ = std::min(pause_ * 2, kLongestPause);
}

// A failed context is let go here, outside its own callbacks.
void DeviceWatcher::onRetry(pa_mainloop_api* api, pa_time_event* event, const struct timeval*,
                            void* self) {
  DeviceWatcher& watcher = watcherOf(self);
  api->time_free(event);
  // Cleared before connect(), which may call retryLater again; a leftover pointer would make that
  // return without planning a timer.
  watcher.retry_ = nullptr;
  if (watcher.context_) {
    // Silenced first, because the disconnect would otherwise report a state change and plan a
    // second attempt beside the one made below.
    pa_context_set_state_callback(watcher.context_, nullptr, nullptr);
    pa_context_set_subscribe_callback(watcher.context_, nullptr, nullptr);
    pa_context_disconnect(watcher.context_);
    pa_context_unref(watcher.context_);
    watcher.context_ = nullptr;
  }
  watcher.connect();
}

void DeviceWatcher::onContextState(pa_context* context, void* self) {
  DeviceWatcher& watcher = watcherOf(self);
  const pa_context_state_t state = pa_context_get_state(context);
  if (state == PA_CONTEXT_READY) watcher.onReady();
  // Reached when the connection failed or ended; the states on the way to ready match neither
  // test.
  if (!PA_CONTEXT_IS_GOOD(state)) watcher.retryLater();
}

// The devices already there are learnt without a line; the lists are asked for before
// the subscription, so every event's look-up is answered after them.
void DeviceWatcher::onReady() {
  // The server was reached, so the next outage starts again from the short pause.
  pause_ = kFirstPause;
  // Indexes from an earlier connection may mean other devices now. Everything is learnt anew
  // without events, so a device that went away during an outage is not reported as removed.
  sources_.clear();
  sinks_.clear();
  cards_.clear();
  defaultSource_.reset();
  defaultSink_.reset();
  // Letting go of the operation does not cancel it; its callback still runs. It is null when the
  // request could not be made.
  auto unref = [](pa_operation* operation) {
    if (operation) pa_operation_unref(operation);
  };
  unref(pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* info, void* self) {
        if (info) watcherOf(self).onDefaults(*info);
      },
      this));
  unref(pa_context_get_source_info_list(context_, onDeviceInfo<pa_source_info, false>, this));
  unref(pa_context_get_sink_info_list(context_, onDeviceInfo<pa_sink_info, false>, this));
  unref(pa_context_get_card_info_list(context_, onCardInfo<false>, this));
  // Set before the subscription is requested, so no event arrives without a receiver.
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t type, uint32_t index, void* self) {
        watcherOf(self).onEvent(type, index);
      },
      this);
  const auto mask =
      static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SINK |
                                          PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_CARD);
  unref(pa_context_subscribe(context_, mask, nullptr, nullptr));
}

// The type packs what kind of object is meant and what happened to it. New objects are looked up
// by index because the event carries no details; a removed one can no longer be asked about. A
// change to a source or sink starts no request, so its stored name and description stay as first
// learnt.
void DeviceWatcher::onEvent(pa_subscription_event_type_t type, uint32_t index) {
  const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  pa_operation* operation = nullptr;
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
    operation = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* self) {
          if (info) watcherOf(self).onDefaults(*info);
        },
        this);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && what == PA_SUBSCRIPTION_EVENT_NEW) {
    operation = pa_context_get_source_info_by_index(context_, index,
                                                    onDeviceInfo<pa_source_info, true>, this);
  } else if (facility == PA_SUBSCRIPTION_EVENT_SINK && what == PA_SUBSCRIPTION_EVENT_NEW) {
    operation =
        pa_context_get_sink_info_by_index(context_, index, onDeviceInfo<pa_sink_info, true>, this);
  } else if (facility == PA_SUBSCRIPTION_EVENT_CARD && what != PA_SUBSCRIPTION_EVENT_REMOVE) {
    // A new card is learnt, a changed one may have switched its profile.
    operation = pa_context_get_card_info_by_index(context_, index, onCardInfo<true>, this);
  } else if (what == PA_SUBSCRIPTION_EVENT_REMOVE) {
    if (facility == PA_SUBSCRIPTION_EVENT_SOURCE) forget(Kind::source, index);
    if (facility == PA_SUBSCRIPTION_EVENT_SINK) forget(Kind::sink, index);
    if (facility == PA_SUBSCRIPTION_EVENT_CARD) cards_.forget(index);
  }
  if (operation) pa_operation_unref(operation);
}

void DeviceWatcher::remember(Kind kind, uint32_t index, Known device, bool tell) {
  // An index already known keeps its entry and is not reported, so a device that comes in both by
  // the list and by an event is told at most once. Monitors are stored but not told.
  auto [at, isNew] = devicesOf(kind).try_emplace(index, std::move(device));
  if (tell && isNew && !at->second.isMonitor)
    handler_(eventOf(Change::added, kind, at->second.name, at->second.description));
}

void DeviceWatcher::forget(Kind kind, uint32_t index) {
  Devices& devices = devicesOf(kind);
  auto at = devices.find(index);
  // An index that was never learnt, for instance because its look-up found nothing, is passed
  // over.
  if (at == devices.end()) return;
  // Moved out before the erase destroys the entry, so the handler runs with the map already up to
  // date.
  Known gone = std::move(at->second);
  devices.erase(at);
  if (!gone.isMonitor) handler_(eventOf(Change::removed, kind, gone.name, gone.description));
}

void DeviceWatcher::onDefaults(const pa_server_info& info) {
  auto defaults = detailsOf(info);
  if (!defaults) return;
  // Both defaults are set together below, so testing one is enough to make reading either valid.
  // The first answer of a connection only sets the baseline.
  const bool first = !defaultSource_;
  if (!first && defaults->sourceName != *defaultSource_)
    tellDefault(Kind::source, defaults->sourceName);
  if (!first && defaults->sinkName != *defaultSink_) tellDefault(Kind::sink, defaults->sinkName);
  defaultSource_ = defaults->sourceName;
  defaultSink_ = defaults->sinkName;
}

void DeviceWatcher::tellDefault(Kind kind, const std::string& name) {
  // Stays empty when no remembered device has that name, as when the default changes before the
  // new device's record has come in.
  std::string description;
  for (const auto& [index, device] : devicesOf(kind))
    if (device.name == name) description = device.description;
  handler_(eventOf(Change::defaultChanged, kind, name, description));
}

}  // namespace mivex
