/*
 * Tries the sources in order and returns the first that opens, noting along the way why each one
 * failed. Only when none opens are these notes, together with the display variables, turned into
 * the hint.
 */
#include "backends/key_source_factory.h"

#include <string_view>

#include "backends/shared/source_failure_hint.h"
#ifdef MIVEX_HAVE_EVDEV
#include "backends/evdev/evdev_source.h"
#endif
#ifdef MIVEX_HAVE_X11
#include "backends/x11/x11_source.h"
#endif

namespace mivex {
namespace {

bool isSet(const char* value) {
  return value && *value;
}

}  // namespace

// A source left out of the build leaves its arguments unused.
std::unique_ptr<KeyEventSource> openKeyEventSource([[maybe_unused]] KeyEventSink& sink,
                                                   const SourceEnvironment& environment,
                                                   SourceFailure& failure) {
  // A string_view can't be built from null, so unset becomes empty. Each test below excludes only
  // the other source's name, so an empty or unknown value tries both.
  [[maybe_unused]] std::string_view choice = environment.forced ? environment.forced : "";
  SourceAttempts attempts;
#ifdef MIVEX_HAVE_EVDEV
  if (choice != "x11") {
    bool denied = false;
    if (auto source = EvdevSource::open(sink, denied)) return source;
    attempts.evdev = denied ? SourceAttempts::Evdev::denied : SourceAttempts::Evdev::noKeyboard;
  }
#endif
#ifdef MIVEX_HAVE_X11
  if (choice != "evdev") {
    if (auto source = X11Source::open(sink, environment.display, attempts.x11)) return source;
  }
#endif
  // Null must not reach the std::string either.
  attempts.display = isSet(environment.display) ? environment.display : "";
  attempts.wayland = isSet(environment.waylandDisplay);
  failure.hint = sourceFailureHint(attempts);
  return nullptr;
}

}  // namespace mivex
