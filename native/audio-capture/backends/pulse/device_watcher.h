#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "backends/pulse/card_profiles.h"
#include "platform/platform.h"

namespace mivex {

// A connection of its own, on a threaded main loop of its own, subscribed to the
// server's sources, sinks, defaults and cards' profiles; it hands each change to the handler on
// that loop's thread. While there is no server it tries again after a growing pause. All state
// below is touched on the loop thread only, after start().
class DeviceWatcher {
 public:
  explicit DeviceWatcher(DeviceEventHandler handler);
  ~DeviceWatcher();
  DeviceWatcher(const DeviceWatcher&) = delete;
  DeviceWatcher& operator=(const DeviceWatcher&) = delete;

  // False when the loop cannot run; then no change is ever reported.
  bool start();

 private:
  struct Known {
    std::string name;
    std::string description;
    bool isMonitor = false;  // kept for its description, never reported as a source
  };
  using Devices = std::map<uint32_t, Known>;

  void connect();
  void retryLater();
  void onReady();
  void onEvent(pa_subscription_event_type_t type, uint32_t index);
  void onDefaults(const pa_server_info& info);
  // Stores a device; reports it when it is new and told is set.
  void remember(DeviceListing::Kind kind, uint32_t index, Known device, bool tell);
  // The server's answer about one device: remembered, and told to the host when Tell.
  template <typename Info, bool Tell>
  static void onDeviceInfo(pa_context* context, const Info* info, int eol, void* self);
  void forget(DeviceListing::Kind kind, uint32_t index);
  // A card's record: a profile that changed is told when Tell.
  template <bool Tell>
  static void onCardInfo(pa_context* context, const pa_card_info* info, int eol, void* self);
  void tellDefault(DeviceListing::Kind kind, const std::string& name);
  Devices& devicesOf(DeviceListing::Kind kind) {
    return kind == DeviceListing::Kind::source ? sources_ : sinks_;
  }

  static void onContextState(pa_context* context, void* self);
  static void onRetry(pa_mainloop_api*, pa_time_event* event, const struct timeval*, void* self);

  DeviceEventHandler handler_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* retry_ = nullptr;
  std::chrono::milliseconds pause_;
  Devices sources_;
  Devices sinks_;
  CardProfiles cards_;
  // The defaults last seen; nullopt until the first answer of this connection.
  std::optional<std::string> defaultSource_;
  std::optional<std::string> defaultSink_;
};

}  // namespace mivex
