#pragma once

#include <memory>
#include <string>

#include "platform/key_event_sink.h"
#include "platform/key_event_source.h"

namespace mivex {

// What the factory found when it could open no source: a plain-text hint for the user.
struct SourceFailure {
  std::string hint;
};

// Opens the key event source: `forced` ("evdev" or "x11", from MIVEX_KEYS_SOURCE)
// picks one; otherwise evdev, then X11 on `display`. Nothing when none can be had.
std::unique_ptr<KeyEventSource> openKeyEventSource(KeyEventSink& sink, const char* forced,
                                                   const char* display, SourceFailure& failure);

}  // namespace mivex
