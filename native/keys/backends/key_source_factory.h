#pragma once

#include <memory>
#include <string>

#include "platform/key_event_sink.h"
#include "platform/key_event_source.h"

namespace mivex {

// The environment variables that choose the source, each null when unset.
struct SourceEnvironment {
  const char* forced = nullptr;          // MIVEX_KEYS_SOURCE: "evdev" or "x11" picks one
  const char* display = nullptr;         // DISPLAY
  const char* waylandDisplay = nullptr;  // WAYLAND_DISPLAY, for the hint only
};

// What the factory found when it could open no source: a plain-text hint for the user.
struct SourceFailure {
  std::string hint;
};

// Opens the key event source: the forced one, otherwise evdev, then X11 on the
// display. Nothing when none can be had.
std::unique_ptr<KeyEventSource> openKeyEventSource(KeyEventSink& sink,
                                                   const SourceEnvironment& environment,
                                                   SourceFailure& failure);

}  // namespace mivex
