#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "backends/key_source_factory.h"
#include "core/detector.h"
#include "core/detector_feed.h"
#include "core/event_line.h"
#include "core/monotonic_clock.h"
#include "core/program_arguments.h"
#include "key_event_loop.h"

namespace {

// The host matches on this text; keep it as it is.
constexpr char kPermissionMessage[] =
    "Input Monitoring permission is off for Mivex (System Settings → Privacy & Security → "
    "Input Monitoring)";

}  // namespace

int main(int argc, char** argv) {
  if (auto reply = mivex::keysArgumentsReply(argc, argv)) {
    std::fputs(reply->out.c_str(), stdout);
    std::fputs(reply->err.c_str(), stderr);
    return std::fflush(stdout) == 0 ? reply->status : 1;
  }
  // A host that closed our output must not kill us; the end of input ends the tool.
  std::signal(SIGPIPE, SIG_IGN);
  mivex::Detector detector;
  mivex::DetectorFeed feed(detector, mivex::monotonicSeconds);
  mivex::SourceFailure failure;
  mivex::SourceEnvironment environment{std::getenv("MIVEX_KEYS_SOURCE"), std::getenv("DISPLAY"),
                                       std::getenv("WAYLAND_DISPLAY")};
  auto source = mivex::openKeyEventSource(feed, environment, failure);
  if (!source) {
    mivex::emit({{"type", "error"}, {"message", kPermissionMessage}});
    (void)!::write(STDERR_FILENO, failure.hint.data(), failure.hint.size());
    return 2;
  }
  mivex::emit({{"type", "ready"}});
  return mivex::runKeyEventLoop(*source, STDIN_FILENO);
}
