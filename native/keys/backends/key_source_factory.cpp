#include "backends/key_source_factory.h"

#include <string_view>

#include "backends/evdev/evdev_source.h"
#include "backends/x11/x11_source.h"

namespace mivex {

std::unique_ptr<KeyEventSource> openKeyEventSource(KeyEventSink& sink, const char* forced,
                                                   const char* display, SourceFailure& failure) {
  std::string_view choice = forced ? forced : "";
  bool tryEvdev = choice != "x11";
  bool tryX11 = choice != "evdev";
  bool denied = false;
  if (tryEvdev) {
    if (auto source = EvdevSource::open(sink, denied)) return source;
  }
  if (tryX11) {
    if (auto source = X11Source::open(sink, display)) return source;
  }
  std::string_view reason = denied ? "no permission to read the keyboards in /dev/input"
                                   : "no readable keyboard in /dev/input and no X server";
  failure.hint = "mivex-keys: " + std::string(reason) +
                 "; join the 'input' group and log in again, or run under X11\n";
  return nullptr;
}

}  // namespace mivex
