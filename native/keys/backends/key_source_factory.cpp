#include "backends/key_source_factory.h"

#include <string_view>

#ifdef MIVEX_HAVE_EVDEV
#include "backends/evdev/evdev_source.h"
#endif
#ifdef MIVEX_HAVE_X11
#include "backends/x11/x11_source.h"
#endif

namespace mivex {

// A source left out of the build leaves its arguments unused.
std::unique_ptr<KeyEventSource> openKeyEventSource([[maybe_unused]] KeyEventSink& sink,
                                                   const char* forced,
                                                   [[maybe_unused]] const char* display,
                                                   SourceFailure& failure) {
  std::string_view choice = forced ? forced : "";
  [[maybe_unused]] bool tryEvdev = choice != "x11";
  [[maybe_unused]] bool tryX11 = choice != "evdev";
  bool denied = false;
#ifdef MIVEX_HAVE_EVDEV
  if (tryEvdev) {
    if (auto source = EvdevSource::open(sink, denied)) return source;
  }
#endif
#ifdef MIVEX_HAVE_X11
  if (tryX11) {
    if (auto source = X11Source::open(sink, display)) return source;
  }
#endif
  std::string_view reason = denied ? "no permission to read the keyboards in /dev/input"
                                   : "no readable keyboard in /dev/input and no X server";
  failure.hint = "mivex-keys: " + std::string(reason) +
                 "; join the 'input' group and log in again, or run under X11\n";
  return nullptr;
}

}  // namespace mivex
