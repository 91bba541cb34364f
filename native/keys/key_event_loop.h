#pragma once

#include "platform/key_event_source.h"

namespace mivex {

// Serves the source until standard input (`inputFd`) ends; returns the exit
// status, 0. Whatever arrives on the input is discarded. Runs on the main thread.
int runKeyEventLoop(KeyEventSource& source, int inputFd);

}  // namespace mivex
