#pragma once

#include <atomic>
#include <functional>

#include "core/serial_queue.h"

namespace mivex {

class CaptureController;

enum class ExitCause { quit, endOfInput, hostGone, signal };

// Reads commands and runs them one at a time, in order of arrival, on a worker of
// its own, so START and STOP never overlap. Every way out of the process goes
// through requestExit: the first request stops capture once and ends the process;
// later requests are ignored.
class CommandDispatcher {
 public:
  // Ends the process; called on the worker after capture has stopped. signal is
  // the signal's number for ExitCause::signal, 0 otherwise.
  using ExitProcess = std::function<void(ExitCause cause, int signal)>;

  CommandDispatcher(CaptureController& controller, ExitProcess exitProcess);

  // Handles the lines of fd until its end, then requests the end-of-input exit.
  void readCommands(int fd);
  // Safe from any thread, signal waits and audio threads included: it only queues.
  void requestExit(ExitCause cause, int signal = 0);

 private:
  CaptureController& controller_;
  ExitProcess exitProcess_;
  std::atomic<bool> exitRequested_{false};
  SerialQueue worker_{"command-worker"};
};

}  // namespace mivex
