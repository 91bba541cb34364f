#include "backends/key_source_factory.h"

#include <string_view>

#include "backends/evdev/evdev_source.h"
#include "backends/shared/source_failure_hint.h"
#include "backends/x11/x11_source.h"

namespace mivex {
namespace {

bool isSet(const char* value) {
  return value && *value;
}

}  // namespace

std::unique_ptr<KeyEventSource> openKeyEventSource(KeyEventSink& sink,
                                                   const SourceEnvironment& environment,
                                                   SourceFailure& failure) {
  std::string_view choice = environment.forced ? environment.forced : "";
  SourceAttempts attempts;
  if (choice != "x11") {
    bool denied = false;
    if (auto source = EvdevSource::open(sink, denied)) return source;
    attempts.evdev = denied ? SourceAttempts::Evdev::denied : SourceAttempts::Evdev::noKeyboard;
  }
  if (choice != "evdev") {
    if (auto source = X11Source::open(sink, environment.display, attempts.x11)) return source;
  }
  attempts.display = isSet(environment.display) ? environment.display : "";
  attempts.wayland = isSet(environment.waylandDisplay);
  failure.hint = sourceFailureHint(attempts);
  return nullptr;
}

}  // namespace mivex
