/*
 * Turns a device event into one JSON status line on standard error; a profile change is dropped
 * before a line is built.
 */
#include "core/device_lines.h"

#include "core/std_streams.h"
#include "json_line.h"

namespace mivex {
namespace {

const char* messageOf(DeviceEvent::Change change) {
  switch (change) {
    case DeviceEvent::Change::added:
      return "device_added";
    case DeviceEvent::Change::removed:
      return "device_removed";
    case DeviceEvent::Change::defaultChanged:
      return "default_changed";
    case DeviceEvent::Change::profileChanged:
      // writeDeviceLine returns before asking for this change's name, so the value after the
      // switch is not written for it. A new Change needs a case of its own, or it would be told as
      // device_added.
      break;
  }
  return "device_added";
}

}  // namespace

// A card's profile is told only where it concerns a capture (CaptureCues).
void writeDeviceLine(const DeviceEvent& event) {
  if (event.change == DeviceEvent::Change::profileChanged) return;
  writeStderr(JsonLine()
                  .add("type", "status")
                  .add("msg", messageOf(event.change))
                  .add("kind", event.kind == DeviceListing::Kind::source ? "source" : "sink")
                  .add("device", event.name)
                  .add("description", event.description)
                  .text());
}

}  // namespace mivex
