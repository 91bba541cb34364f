/*
 * Turns command lines into tasks on one worker queue: readCommands() parses and posts on the
 * reading thread, while start, stop and the exit itself run on the worker in the order they were
 * posted.
 */
#include "core/command_dispatcher.h"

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
        worker_.async([this] { controller_.start(); });
        break;
      case Command::stop:
        worker_.async([this] { controller_.stop(); });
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

void CommandDispatcher::requestExit(ExitCause cause, int signal) {
  // The exchange sets the flag and reads its old value in one step, so of two racing callers just
  // one queues the exit. The end of input after a QUIT returns here.
  if (exitRequested_.exchange(true)) return;
  worker_.async([this, cause, signal] {
    controller_.stop();
    if (cause == ExitCause::quit) log("status", "quitting");
    exitProcess_(cause, signal);
  });
}

}  // namespace mivex
