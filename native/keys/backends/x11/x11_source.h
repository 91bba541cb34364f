#pragma once

#include <memory>

#include "backends/shared/key_state_tracker.h"
#include "backends/shared/source_failure_hint.h"
#include "platform/key_event_source.h"

namespace mivex {

// Raw key and button events of all master devices on the root window of an X server
// (XInput 2.1 or later), received without any grab. Event-loop thread only.
class X11Source final : public KeyEventSource {
 public:
  // Nothing when no display is named, it cannot be opened or it lacks XInput 2.1;
  // `failure` then tells which.
  static std::unique_ptr<X11Source> open(KeyEventSink& sink, const char* displayName,
                                         SourceAttempts::X11& failure);
  ~X11Source() override;
  X11Source(const X11Source&) = delete;
  X11Source& operator=(const X11Source&) = delete;

  int pollFd() const override;
  void dispatch() override;

 private:
  struct Connection;

  X11Source(KeyEventSink& sink, std::unique_ptr<Connection> connection);
  void handleRawKey(int device, int xKeyCode, bool press, bool repeat);

  KeyStateTracker tracker_;
  std::unique_ptr<Connection> connection_;
};

}  // namespace mivex
