#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "platform/key_event_sink.h"

namespace mivex {

// Combines the key events of every open keyboard into the sink's modifier changes
// and key-down notices: a modifier change is passed on only when the key goes from
// up on all devices to down on one, or back. Event-loop thread only.
class KeyStateTracker {
 public:
  explicit KeyStateTracker(KeyEventSink& sink);

  // One key event of a device in evdev numbering: value 0 up, 1 down, 2 auto-repeat.
  void key(int device, uint16_t evdevCode, int32_t value);
  // The Caps Lock light as the system set it.
  void capsLockLight(bool on);
  // The device is gone: the sink hears of the loss, then what it held is released.
  void dropDevice(int device);
  // A mouse or other button was pressed.
  void button() { sink_.buttonDown(); }
  // The whole source is gone, for good.
  void sourceLost() { sink_.sourceLost(); }

 private:
  void modifierKey(int device, uint16_t evdevCode, bool down);
  uint64_t flags() const;

  KeyEventSink& sink_;
  std::map<uint16_t, std::set<int>> holders_;  // modifier evdev code -> devices holding it
  bool capsLock_ = false;
};

}  // namespace mivex
