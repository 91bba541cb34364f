#pragma once

#include <functional>

#include "core/key_trigger.h"
#include "core/line_output.h"
#include "platform/key_event_source.h"

namespace mivex {

// What the one loop of the tool serves.
struct KeyEventLoop {
  KeyEventSource& source;
  KeyTrigger& trigger;  // woken at its deadline
  LineOutput& output;   // written as the host makes room
  std::function<double()> clock;
  int inputFd;  // standard input
};

// Serves the source, the trigger's deadlines and the output until standard input
// ends; returns the exit status, 0. Whatever arrives on the input is discarded.
// Runs on the main thread.
int runKeyEventLoop(const KeyEventLoop& loop);

}  // namespace mivex
