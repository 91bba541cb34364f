#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <thread>

#include "core/pcm_output.h"

namespace mivex::test {

// Serves a PcmOutput's buffer on a thread of its own, as the tool's main thread does,
// until destroyed (before the output).
class PcmServingThread {
 public:
  explicit PcmServingThread(PcmOutput& output)
      : stop_(::eventfd(0, EFD_CLOEXEC)), thread_([this, &output] { output.serveUntil(stop_); }) {}
  ~PcmServingThread() {
    (void)::eventfd_write(stop_, 1);
    thread_.join();
    ::close(stop_);
  }
  PcmServingThread(const PcmServingThread&) = delete;
  PcmServingThread& operator=(const PcmServingThread&) = delete;

 private:
  const int stop_;
  std::thread thread_;
};

}  // namespace mivex::test
