#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/serial_queue.h"

namespace mivex {

class CaptureController;
class Platform;
struct DeviceEvent;

enum class ExitCause { quit, endOfInput, hostGone, signal };

// Reads commands and runs them one at a time, in order of arrival, on a worker of
// its own, so START, STOP and DEVICES never overlap. At most kQueuedCommands wait for the
// worker: later ones are discarded until it catches up, and the warn line
// "commands_dropped lines=N" tells how many once it has. Every way out of the process goes
// through requestExit: the first request stops capture once and ends the process;
// later requests are ignored.
class CommandDispatcher {
 public:
  // Ends the process; called on the worker after capture has stopped. signal is
  // the signal's number for ExitCause::signal, 0 otherwise.
  using ExitProcess = std::function<void(ExitCause cause, int signal)>;

  static constexpr size_t kQueuedCommands = 256;

  // platform answers DEVICES; both outlive the dispatcher.
  CommandDispatcher(CaptureController& controller, Platform& platform, ExitProcess exitProcess);

  // Handles the lines of fd until its end, then requests the end-of-input exit.
  void readCommands(int fd);
  // Safe from any thread, signal waits and audio threads included: it only queues.
  void requestExit(ExitCause cause, int signal = 0);
  // Queues the opening of the environment's sources ahead of any command.
  void warmUp();
  // From the backend's events thread: the capture follows a named device on the worker,
  // between commands and not counted among them.
  void deviceChanged(const DeviceEvent& event);

 private:
  void queue(std::function<void(CaptureController&)> command);
  void queueStart(std::string_view settings, std::chrono::steady_clock::time_point readAt);
  void reportDiscarded();

  CaptureController& controller_;
  Platform& platform_;
  ExitProcess exitProcess_;
  std::atomic<bool> exitRequested_{false};
  std::atomic<size_t> queued_{0};       // commands waiting for the worker or running
  std::atomic<uint64_t> discarded_{0};  // since the last commands_dropped line
  SerialQueue worker_{"command-worker"};
};

}  // namespace mivex
