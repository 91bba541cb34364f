#include "core/command_dispatcher.h"

#include <chrono>
#include <string>
#include <utility>

#include "core/capture_controller.h"
#include "core/capture_settings.h"
#include "core/command_text.h"
#include "core/line_reader.h"
#include "core/program_arguments.h"
#include "core/status_log.h"
#include "core/std_streams.h"

namespace mivex {
namespace {

// The lines of --list-devices, each typed as every line on standard error is, framed so
// that a host knows where the list ends.
void writeDevices(Platform& platform) {
  log("status", "devices_begin");
  PlatformError error;
  if (auto devices = platform.listDevices(error)) {
    for (const DeviceListing& device : *devices)
      writeStderr("{\"type\":\"device\"," + deviceListingLine(device).substr(1));
  } else {
    log("warn", "devices_failed: " + error.description);
  }
  log("status", "devices_end");
}

const char* exitReason(ExitCause cause) {
  switch (cause) {
    case ExitCause::quit:
      return "quit";
    case ExitCause::endOfInput:
      return "end_of_input";
    case ExitCause::hostGone:
      return "host_gone";
    case ExitCause::signal:
      break;
  }
  return "signal";
}

}  // namespace

CommandDispatcher::CommandDispatcher(CaptureController& controller, Platform& platform,
                                     ExitProcess exitProcess)
    : controller_(controller), platform_(platform), exitProcess_(std::move(exitProcess)) {}

void CommandDispatcher::readCommands(int fd) {
  LineReader reader(fd, kCommandLineBytes);
  while (auto line = reader.readLine()) {
    // The capture's cue and its tail count from here, however long the command waits.
    const auto readAt = std::chrono::steady_clock::now();
    auto parsed = parseCommand(*line);
    switch (parsed.command) {
      case Command::start:
        queueStart(parsed.settings, readAt);
        break;
      case Command::stop:
        queue([readAt](CaptureController& c) { c.stop(readAt); });
        break;
      case Command::devices:
        queue([this](CaptureController&) { writeDevices(platform_); });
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

// Settings are checked as the line is read; the error line waits its turn like any
// START's lines, and an unusable START starts nothing.
void CommandDispatcher::queueStart(std::string_view settings,
                                   std::chrono::steady_clock::time_point readAt) {
  auto start = StartSettings::parse(settings);
  if (auto* error = std::get_if<std::string>(&start)) {
    queue([error = std::move(*error)](CaptureController&) { log("error", "START: " + error); });
    return;
  }
  queue([start = std::get<StartSettings>(std::move(start)), readAt](CaptureController& c) {
    c.start(start.over(captureSettingsFromEnvironment()), readAt);
  });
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

void CommandDispatcher::warmUp() {
  worker_.async([this] { controller_.warmUp(captureSettingsFromEnvironment()); });
}

void CommandDispatcher::deviceChanged(const DeviceEvent& event) {
  controller_.deviceChanged(event);
  worker_.async([this, event] { controller_.followNamedDevice(event); });
}

void CommandDispatcher::reportDiscarded() {
  if (uint64_t lines = discarded_.exchange(0))
    log("warn", "commands_dropped lines=" + std::to_string(lines));
}

void CommandDispatcher::requestExit(ExitCause cause, int signal) {
  if (exitRequested_.exchange(true)) return;
  // A START that waits on a frozen server would hold the exit for seconds.
  platform_.abandonWaits();
  worker_.async([this, cause, signal] {
    reportDiscarded();
    controller_.quit(exitReason(cause));
    if (cause == ExitCause::quit) log("status", "quitting");
    exitProcess_(cause, signal);
  });
}

}  // namespace mivex
