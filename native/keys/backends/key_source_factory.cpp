/*
 * Opens the candidates in turn and returns the first that succeeds, so a later one is touched only
 * after the earlier ones failed. What each failure revealed collects in one SourceAttempts, which
 * becomes the two failure texts once nothing is left to try. The MIVEX_HAVE_ macros settle at
 * build time which candidates exist.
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
#ifdef MIVEX_HAVE_PORTAL
#include "backends/portal/portal_source.h"
#endif

namespace mivex {
namespace {

bool isSet(const char* value) {
  return value && *value;
}

#ifdef MIVEX_HAVE_PORTAL
// PortalSource::open() sets none only when it returns a source, so the default stands for refused.
SourceAttempts::Portal portalAttempt(PortalSource::Failure failure) {
  switch (failure) {
    case PortalSource::Failure::noBus:
      return SourceAttempts::Portal::noBus;
    case PortalSource::Failure::noPortal:
      return SourceAttempts::Portal::noPortal;
    default:
      return SourceAttempts::Portal::refused;
  }
}
#endif

}  // namespace

// A source left out of the build leaves its arguments unused.
std::unique_ptr<KeyEventSource> openKeyEventSource([[maybe_unused]] KeyEventSink& sink,
                                                   const SourceEnvironment& environment,
                                                   SourceFailure& failure) {
  std::string_view choice = environment.forced ? environment.forced : "";
  // An unknown name counts as no choice: "evdv" becomes "" and the automatic order runs, so
  // attempts.forced holds a known name or nothing.
  if (choice != "evdev" && choice != "x11" && choice != "portal") choice = "";
  auto tries = [&](std::string_view source) { return choice.empty() || choice == source; };
  SourceAttempts attempts;
  attempts.forced = choice;
  attempts.wayland = isSet(environment.waylandDisplay);
#ifdef MIVEX_HAVE_EVDEV
  if (tries("evdev")) {
    bool denied = false;
    if (auto source = EvdevSource::open(sink, denied)) return source;
    attempts.evdev = denied ? SourceAttempts::Evdev::denied : SourceAttempts::Evdev::noKeyboard;
  }
#endif
#ifdef MIVEX_HAVE_PORTAL
  // Outside a Wayland session X11 sees every key, so the portal is no better there.
  if (choice == "portal" || (choice.empty() && attempts.wayland)) {
    PortalSource::Failure why = PortalSource::Failure::none;
    // This can block for long: open() waits up to a minute for each of its two portal requests
    // before X11 gets its turn.
    auto source = PortalSource::open(sink, environment.shortcut, why, attempts.portalDetail);
    if (source) return source;
    attempts.portal = portalAttempt(why);
  }
#endif
#ifdef MIVEX_HAVE_X11
  if (tries("x11")) {
    if (auto source = X11Source::open(sink, environment.display, attempts.x11)) return source;
  }
#endif
  // A std::string cannot be built from a null pointer, so an unset DISPLAY becomes the empty
  // string.
  attempts.display = isSet(environment.display) ? environment.display : "";
  failure.message = sourceFailureMessage(attempts);
  failure.hint = sourceFailureHint(attempts);
  return nullptr;
}

}  // namespace mivex
