#pragma once

#include <functional>

#include "core/key_trigger.h"
#include "platform/key_event_sink.h"

namespace mivex {

// Hands a source's events to the trigger, stamped with the time they are handled
// rather than the time the device reported. Event-loop thread only.
class DetectorFeed final : public KeyEventSink {
 public:
  using Clock = std::function<double()>;

  DetectorFeed(KeyTrigger& trigger, Clock clock);

  void modifierChanged(int64_t keyCode, uint64_t flags) override;
  void keyDown() override;
  void buttonDown() override;
  void sourceLost() override;

 private:
  KeyTrigger& trigger_;
  Clock clock_;
};

}  // namespace mivex
