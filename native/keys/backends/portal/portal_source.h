#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

#include "platform/key_event_sink.h"
#include "platform/key_event_source.h"

namespace mivex {

// The desktop portal's global shortcuts on the session bus: one shortcut bound for
// this tool, whose activation and deactivation reach the sink as the press and
// release of SHORTCUT_KEY_CODE. The tool sees nothing else of the keyboard.
// Event-loop thread only.
class PortalSource final : public KeyEventSource {
 public:
  // Why open() gave nothing.
  enum class Failure { none, noBus, noPortal, refused };

  // Creates a session and binds the shortcut, `preferredTrigger` as the desktop's
  // shortcut syntax has it (e.g. "LOGO+space"); the desktop may let the user choose
  // another. Nothing on failure: `failure` says which and `detail` what the bus said.
  static std::unique_ptr<PortalSource> open(KeyEventSink& sink, const std::string& preferredTrigger,
                                            Failure& failure, std::string& detail);
  ~PortalSource() override;
  PortalSource(const PortalSource&) = delete;
  PortalSource& operator=(const PortalSource&) = delete;

  // -1 once the bus has gone.
  int pollFd() const override;
  void dispatch() override;

 private:
  explicit PortalSource(KeyEventSink& sink);
  bool createSession(std::string& detail);
  bool bindShortcut(const std::string& preferredTrigger, std::string& detail);
  bool subscribe();
  // Waits for the Response of the request at `path`; its results stay in response_.
  bool awaitResponse(const std::string& path, std::string& detail);
  std::string requestPath(const std::string& token) const;
  bool fromPortal(sd_bus_message* message) const;
  void shortcutSignal(sd_bus_message* message, bool active);
  void lose();

  static int onResponse(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onActivated(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onDeactivated(sd_bus_message* message, void* self, sd_bus_error* error);
  static int onClosed(sd_bus_message* message, void* self, sd_bus_error* error);

  KeyEventSink& sink_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* slots_[4] = {};
  std::string portalOwner_;  // unique name of the portal's connection
  std::string session_;
  sd_bus_message* response_ = nullptr;  // the last Response received
  bool active_ = false;                 // the shortcut is held
  bool gone_ = false;                   // the bus or the session has gone
};

}  // namespace mivex
