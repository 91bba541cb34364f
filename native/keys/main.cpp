/*
 * Answers --help and the like at once; otherwise reads the settings, builds the chain from source
 * through feed and trigger to output, and runs the event loop until standard input ends. Each
 * object refers to ones declared before it, so the order of the declarations also keeps them alive
 * long enough at exit.
 */
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <variant>

#include "backends/key_source_factory.h"
#include "core/detector.h"
#include "core/detector_feed.h"
#include "core/event_line.h"
#include "core/hold_detector.h"
#include "core/keys_settings.h"
#include "core/line_output.h"
#include "core/monotonic_clock.h"
#include "core/program_arguments.h"
#include "key_event_loop.h"

namespace {

std::unique_ptr<mivex::KeyTrigger> makeTrigger(const mivex::KeysSettings& settings,
                                               mivex::LineOutput& output) {
  // Captures the output by reference, so it must outlive the trigger.
  auto write = [&output](const mivex::EventLine& line) { output.write(line); };
  if (settings.trigger == mivex::KeysSettings::Trigger::hold) {
    return std::make_unique<mivex::HoldDetector>(write, settings.keys, settings.holdMin);
  }
  return std::make_unique<mivex::Detector>(write, settings.keys, settings.tapMax, settings.gapMax);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto reply = mivex::keysArgumentsReply(argc, argv)) {
    std::fputs(reply->out.c_str(), stdout);
    std::fputs(reply->err.c_str(), stderr);
    // Help text that could not be written gives status 1.
    return std::fflush(stdout) == 0 ? reply->status : 1;
  }
  // A host that closed our output must not kill us; the end of input ends the tool.
  std::signal(SIGPIPE, SIG_IGN);
  auto read = mivex::readKeysSettings([](const char* name) { return std::getenv(name); });
  if (auto* error = std::get_if<mivex::SettingError>(&read)) {
    // Written directly rather than through a LineOutput, which could leave the line queued when
    // the tool exits.
    mivex::emit({{"type", "error"}, {"message", error->message}});
    return 2;
  }
  const auto& settings = std::get<mivex::KeysSettings>(read);
  mivex::LineOutput output(STDOUT_FILENO);
  std::unique_ptr<mivex::KeyTrigger> trigger = makeTrigger(settings, output);
  mivex::DetectorFeed feed(*trigger, mivex::monotonicSeconds);
  mivex::SourceFailure failure;
  mivex::SourceEnvironment environment{std::getenv("MIVEX_KEYS_SOURCE"), std::getenv("DISPLAY"),
                                       std::getenv("WAYLAND_DISPLAY"), settings.shortcut};
  auto source = mivex::openKeyEventSource(feed, environment, failure);
  if (!source) {
    mivex::emit({{"type", "error"}, {"message", failure.message}});
    (void)!::write(STDERR_FILENO, failure.hint.data(), failure.hint.size());
    return 2;
  }
  // Comes before the loop's first dispatch, so lines from events queued during the source's setup
  // follow it.
  output.write({{"type", "ready"}});
  int status =
      mivex::runKeyEventLoop({*source, *trigger, output, mivex::monotonicSeconds, STDIN_FILENO});
  // A hold still down is never left without its end.
  trigger->sourceLost(mivex::monotonicSeconds());
  // One last try for lines still waiting. It does not wait for room, so what the host does not
  // take now is lost.
  output.flush();
  return status;
}
