#pragma once

#include <memory>
#include <string>

#include "platform/key_event_sink.h"
#include "platform/key_event_source.h"

namespace mivex {

// The environment variables that choose the source, each null when unset.
struct SourceEnvironment {
  const char* forced = nullptr;   // MIVEX_KEYS_SOURCE: "evdev", "x11" or "portal" picks one
  const char* display = nullptr;  // DISPLAY
  const char* waylandDisplay =
      nullptr;           // WAYLAND_DISPLAY: a Wayland session, where the portal helps
  std::string shortcut;  // the portal shortcut's preferred trigger
};

// What the factory found when it could open no source.
struct SourceFailure {
  std::string message;  // for the error line
  std::string hint;     // the same as plain text for standard error
};

// Opens the key event source: the forced one, otherwise evdev, then in a Wayland
// session the desktop portal, then X11 on the display. Nothing when none can be had.
std::unique_ptr<KeyEventSource> openKeyEventSource(KeyEventSink& sink,
                                                   const SourceEnvironment& environment,
                                                   SourceFailure& failure);

}  // namespace mivex
