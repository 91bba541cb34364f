#pragma once

#include <cstdint>

namespace mivex {

// Receives normalised key events from a key event source, on the event-loop thread.
class KeyEventSink {
 public:
  virtual ~KeyEventSink() = default;
  // A modifier key changed: its key code in the numbering of MOD_KEYS and the
  // flags word (see core/modifier_flags.h) after the change.
  virtual void modifierChanged(int64_t keyCode, uint64_t flags) = 0;
  // Any other key was pressed or auto-repeated.
  virtual void keyDown() = 0;
  // A mouse or other button was pressed.
  virtual void buttonDown() {}
  // A device or the source itself went away while it held keys; the releases
  // of what it held follow.
  virtual void sourceLost() {}
};

}  // namespace mivex
