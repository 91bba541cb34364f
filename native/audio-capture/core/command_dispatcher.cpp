#include "core/command_dispatcher.h"

#include <string>
#include <utility>

#include "core/capture_controller.h"
#include "core/command_text.h"
#include "core/line_reader.h"
#include "core/status_log.h"

namespace mivex {

CommandDispatcher::CommandDispatcher(CaptureController& controller, ExitProcess exitProcess)
    : controller_(controller), exitProcess_(std::move(exitProcess)) {}

void CommandDispatcher::readCommands(int fd) {
  LineReader reader(fd, kCommandLineBytes);
  while (auto line = reader.readLine()) {
    auto parsed = parseCommand(*line);
    switch (parsed.command) {
      case Command::start:
        queue([](CaptureController& c) { c.start(captureSettingsFromEnvironment()); });
        break;
      case Command::stop:
        queue([](CaptureController& c) { c.stop(); });
        break;
      case Command::quit:
        requestExit(ExitCause::quit);
        break;
      case Command::unknown:
        log("warn", "Unknown command: " + parsed.text);
        break;
    }
  }
  requestExit(ExitCause::endOfInput);
}

void CommandDispatcher::queue(std::function<void(CaptureController&)> command) {
  if (queued_.load() >= kQueuedCommands) {
    discarded_.fetch_add(1);
    return;
  }
  queued_.fetch_add(1);
  worker_.async([this, command = std::move(command)] {
    command(controller_);
    if (queued_.fetch_sub(1) == 1) reportDiscarded();
  });
}

void CommandDispatcher::reportDiscarded() {
  if (uint64_t lines = discarded_.exchange(0))
    log("warn", "commands_dropped lines=" + std::to_string(lines));
}

void CommandDispatcher::requestExit(ExitCause cause, int signal) {
  if (exitRequested_.exchange(true)) return;
  worker_.async([this, cause, signal] {
    reportDiscarded();
    controller_.stop();
    if (cause == ExitCause::quit) log("status", "quitting");
    exitProcess_(cause, signal);
  });
}

}  // namespace mivex
