#pragma once

#include "platform/platform.h"

namespace mivex {

// The status line of one device change: {"type":"status","msg":"device_added",
// "kind":"source","device":…,"description":…}. Safe from any thread; never waits.
void writeDeviceLine(const DeviceEvent& event);

}  // namespace mivex
