#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace mivex {

// The one path to the tool's standard output and standard error. Each call hands
// its bytes to the kernel whole (retrying short writes), unbuffered.
// A broken pipe on either stream calls the host-gone handler, once per process.

// Standard output: the caller holds writeLock.
void writeStdout(const void* data, size_t size);
// Standard error: no lock; one line per call.
void writeStderr(std::string_view line);

// Installed once at start-up; runs on whichever thread saw the broken pipe.
void setHostGoneHandler(std::function<void()> handler);

// While capture stops, a stream that the host has not drained for a moment is
// given up on (whole chunks only), so a host that stopped reading cannot hold
// STOP, and with it the recordings, forever.
void setStopping(bool stopping);

}  // namespace mivex
