#pragma once

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/capture_source.h"

namespace mivex {

// How long any one operation waits on the audio server before it gives up, so that a
// hung server cannot hold the command worker.
inline constexpr std::chrono::milliseconds kServerTimeout{3000};
inline constexpr pa_usec_t kServerTimeoutUsec =
    std::chrono::duration_cast<std::chrono::microseconds>(kServerTimeout).count();

// A threaded main loop of its own and one context connected to the user's audio
// server. The command worker creates, uses and destroys it; every libpulse callback
// runs on the loop's thread with the loop lock held. A context that failed stays
// failed: callers make a new connection instead of reusing it.
class PulseConnection {
 public:
  // Where a connection notes when a wait on it last ran out (the loop's clock; 0: never),
  // for whoever makes the next connection to the same server.
  using TimeoutNote = std::shared_ptr<std::atomic<pa_usec_t>>;

  // Connects without ever spawning a server; nullptr and error set on failure.
  static std::unique_ptr<PulseConnection> open(const char* clientName, PlatformError& error,
                                               TimeoutNote note = nullptr);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // A second client on the same loop, for the system stream: PipeWire's pulse server
  // holds a client's capture fragment back while another message to that client waits,
  // so two record streams on one client delay each other by a graph cycle. Connected on
  // first use; either client lost is the connection lost (isReady()). nullptr and error
  // set when it cannot connect. REQUIRES: loop lock held.
  pa_context* systemContext(PlatformError& error);
  // True while both clients are connected (or connecting, the second). REQUIRES: loop
  // lock held.
  bool isReady() const;
  // The connection was lost: runs first (a stream's end) and ends the clients still
  // connected, their streams' ends included, telling the losses of all of them only
  // after. REQUIRES: on the loop thread.
  void endClients(const std::function<void()>& first);
  // Runs report, a stream's loss, now, or after the clients ended when endClients()
  // is at work. REQUIRES: loop lock held.
  void tellLoss(std::function<void()> report);
  // The description of the context's last error. REQUIRES: loop lock held.
  std::string lastError() const;

  // The devices that PULSE_SOURCE and PULSE_SINK named when the connection was made,
  // as the client library reads them; empty when unset.
  const std::string& chosenSource() const { return chosenSource_; }
  const std::string& chosenSink() const { return chosenSink_; }

  // Absolute time on the loop's clock, kServerTimeout from now.
  static pa_usec_t deadline();
  // Waits until done() holds, the deadline passes (then unanswered() holds from there on)
  // or waits are abandoned; true when done() held. Callbacks that may change done() must
  // call signal(). REQUIRES: loop lock held.
  bool waitUntil(const std::function<bool()>& done, pa_usec_t deadline);
  // Waits for an operation (taking ownership of it) and cancels it when the deadline
  // passes, so its callback never runs afterwards. REQUIRES: loop lock held.
  bool waitFor(pa_operation* operation, pa_usec_t deadline);
  // True once a wait on this connection ran out: the server may be frozen, and another
  // wait would only take as long. REQUIRES: loop lock held.
  bool unanswered() const { return unanswered_; }
  // Wakes a waiter. REQUIRES: on the loop thread.
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // True while another thread waits for the loop lock: a callback that hands on a
  // backlog of fragments yields to it between two. REQUIRES: on the loop thread.
  bool lockWanted() const { return lockWaiters_.load() > 0; }

  // RAII holder of the loop lock, for threads other than the loop's own.
  class Lock {
   public:
    explicit Lock(const PulseConnection& c) : loop_(c.loop_) {
      ++c.lockWaiters_;
      pa_threaded_mainloop_lock(loop_);
      --c.lockWaiters_;
    }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  PulseConnection() = default;
  bool connect(const char* clientName, PlatformError& error);
  // A new context on the loop, connecting; nullptr and error set when it cannot start.
  pa_context* newContext(PlatformError& error);
  // Waits until the context is connected or failed; error set unless connected.
  // REQUIRES: loop lock held.
  bool awaitConnected(pa_context* context, PlatformError& error);
  void closeSystemContext();
  static void onContextState(pa_context* context, void* self);

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_context* system_ = nullptr;  // GUARDED_BY(loop lock)
  // Why the first of the clients failed. GUARDED_BY(loop lock)
  std::string failure_;
  bool holdingLosses_ = false;                     // GUARDED_BY(loop lock)
  std::vector<std::function<void()>> heldLosses_;  // GUARDED_BY(loop lock)
  std::string clientName_;
  std::string chosenSource_;
  std::string chosenSink_;
  mutable std::atomic<int> lockWaiters_{0};
  bool unanswered_ = false;  // GUARDED_BY(loop lock)
  TimeoutNote note_;
};

// Ends every wait on the server of every connection, now and for good, within a tenth of
// a second: the process is about to end. Safe from any thread.
void abandonServerWaits();

// Where the client library looks for the server: PULSE_SERVER, or the socket in the
// user's runtime directory.
std::string serverLocation();

}  // namespace mivex
