/*
 * Opens, watches and closes the link to the audio server for the other backend classes. Callers on
 * the worker thread sleep in waitUntil() with the loop lock released, while libpulse callbacks on
 * the loop thread change state and signal them awake. connect() builds the loop, then a context,
 * then starts the thread; the destructor undoes this in reverse, with callbacks detached first.
 * The first failure text of either client is kept in failure_ and serves every later error
 * message.
 */
#include "backends/pulse/pulse_connection.h"

#include <pulse/rtclock.h>

#include <algorithm>
#include <cstdlib>

namespace mivex {
namespace {

// An unset variable and one set to nothing both come back empty, so callers test only for empty().
std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Why a connection failed, and where it looked.
std::string connectFailure(int code) {
  const std::string location = serverLocation();
  // These codes mean that nothing answered at the location, so the text names what has to run;
  // other errors come from a server or library that was reached.
  if (code == PA_ERR_CONNECTIONREFUSED || code == PA_ERR_NOENTITY || code == PA_ERR_INVALIDSERVER)
    return std::string(pa_strerror(code)) + " (no audio server at " + location +
           ": PulseAudio or PipeWire must be running)";
  return std::string(pa_strerror(code)) + " (audio server at " + location + ")";
}

// How often a waiter looks whether waits were abandoned.
constexpr pa_usec_t kAbandonPollUsec = 100'000;

// One flag for the whole process, atomic because it is set without any loop lock. Nothing here
// clears it.
std::atomic<bool> waitsAbandoned{false};

// Lives on the waiter's stack. waitUntil() frees the timer before the Alarm goes out of scope, so
// ringAlarm() never sees a dead one.
struct Alarm {
  PulseConnection* connection;
  bool rang = false;
};

void ringAlarm(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* alarm = static_cast<Alarm*>(userdata);
  alarm->rang = true;
  alarm->connection->signal();
}

}  // namespace

std::unique_ptr<PulseConnection> PulseConnection::open(const char* clientName, PlatformError& error,
                                                       TimeoutNote note) {
  std::unique_ptr<PulseConnection> connection(new PulseConnection());
  connection->note_ = std::move(note);
  // On failure the destructor cleans up whatever connect() had built, which is why it copes with a
  // null loop_ and a null context_.
  if (!connection->connect(clientName, error)) return nullptr;
  return connection;
}

bool PulseConnection::connect(const char* clientName, PlatformError& error) {
  loop_ = pa_threaded_mainloop_new();
  if (!loop_) {
    error.description = "cannot create the audio server main loop";
    return false;
  }
  pa_threaded_mainloop_set_name(loop_, "mivex-pulse");
  clientName_ = clientName;
  chosenSource_ = environment("PULSE_SOURCE");
  chosenSink_ = environment("PULSE_SINK");
  // The loop thread is not running yet, so this call needs no lock; systemContext() makes the same
  // call later with the lock held.
  context_ = newContext(error);
  if (!context_) return false;
  if (pa_threaded_mainloop_start(loop_) < 0) {
    error.description = "cannot start the audio server main loop";
    return false;
  }
  Lock lock(*this);
  return awaitConnected(context_, error);
}

pa_context* PulseConnection::newContext(PlatformError& error) {
  pa_context* context = pa_context_new(pa_threaded_mainloop_get_api(loop_), clientName_.c_str());
  if (!context) {
    error.description = "cannot create an audio server context";
    return nullptr;
  }
  // Set before connecting, so that no state change goes by without a signal.
  pa_context_set_state_callback(context, &PulseConnection::onContextState, this);
  if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    error.description = connectFailure(pa_context_errno(context));
    pa_context_set_state_callback(context, nullptr, nullptr);
    pa_context_unref(context);
    return nullptr;
  }
  return context;
}

bool PulseConnection::awaitConnected(pa_context* context, PlatformError& error) {
  const auto state = [context] { return pa_context_get_state(context); };
  // The context may have settled before the lock was taken; waitUntil() tests the condition before
  // it sleeps, so that signal is not missed.
  const bool settled = waitUntil(
      [&] { return state() == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state()); }, deadline());
  if (state() == PA_CONTEXT_READY) return true;
  // Not settled means the time ran out or waits were abandoned; both give the timeout text.
  error.description = settled ? connectFailure(pa_context_errno(context))
                              : "timed out connecting to the audio server at " + serverLocation();
  return false;
}

pa_context* PulseConnection::systemContext(PlatformError& error) {
  if (!system_) {
    system_ = newContext(error);
    if (!system_) return nullptr;
    // A client that never got connected is dropped, so the next call tries afresh. One that
    // connected and failed later is kept, and gives the error below.
    if (!awaitConnected(system_, error)) {
      closeSystemContext();
      return nullptr;
    }
  }
  if (pa_context_get_state(system_) == PA_CONTEXT_READY) return system_;
  error.description = lastError();
  return nullptr;
}

// Streams on it hold references of their own.
void PulseConnection::closeSystemContext() {
  if (!system_) return;
  // Detached first, so that our own disconnect is not recorded in failure_ as a loss.
  pa_context_set_state_callback(system_, nullptr, nullptr);
  pa_context_disconnect(system_);
  pa_context_unref(system_);
  system_ = nullptr;
}

PulseConnection::~PulseConnection() {
  if (!loop_) return;
  if (context_) {
    {
      Lock lock(*this);
      closeSystemContext();
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
    }
    // Called without the lock: stopping joins the loop thread, which needs the lock to finish.
    // After it no callback can run, so the last unref needs no lock.
    pa_threaded_mainloop_stop(loop_);
    pa_context_unref(context_);
  } else {
    pa_threaded_mainloop_stop(loop_);
  }
  pa_threaded_mainloop_free(loop_);
}

// A lost connection fails every stream on it, and each stream reports that itself.
void PulseConnection::onContextState(pa_context* context, void* self) {
  auto* connection = static_cast<PulseConnection*>(self);
  // Signalling before failure_ is written is fine: the waiter cannot go on until this callback
  // returns and the loop lets go of the lock.
  connection->signal();
  if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && connection->failure_.empty())
    connection->failure_ = pa_strerror(pa_context_errno(context));
}

bool PulseConnection::isReady() const {
  return pa_context_get_state(context_) == PA_CONTEXT_READY &&
         (!system_ || PA_CONTEXT_IS_GOOD(pa_context_get_state(system_)));
}

// The other client's streams fail inside the disconnect; their reports wait, so that
// every stream's loss is told in one go, before the first report's consequences (the
// reconnect thread) can write anything of their own.
void PulseConnection::endClients(const std::function<void()>& first) {
  // A nested call, made while the outer one disconnects the clients, runs only its own step; the
  // outer call does the rest.
  if (holdingLosses_) return first();
  holdingLosses_ = true;
  first();
  for (pa_context* client : {context_, system_})
    if (client && PA_CONTEXT_IS_GOOD(pa_context_get_state(client))) pa_context_disconnect(client);
  holdingLosses_ = false;
  std::vector<std::function<void()>> reports;
  // The flag is down and the list swapped out before any report runs, so a report that calls
  // tellLoss() is told at once and cannot change the vector being walked.
  reports.swap(heldLosses_);
  for (const auto& report : reports) report();
}

void PulseConnection::tellLoss(std::function<void()> report) {
  if (holdingLosses_)
    heldLosses_.push_back(std::move(report));
  else
    report();
}

std::string PulseConnection::lastError() const {
  // failure_ goes first because the second client may be the one that failed, and context_ knows
  // nothing of its error.
  return failure_.empty() ? pa_strerror(pa_context_errno(context_)) : failure_;
}

pa_usec_t PulseConnection::deadline() {
  return pa_rtclock_now() + kServerTimeoutUsec;
}

bool PulseConnection::waitUntil(const std::function<bool()>& done, pa_usec_t deadline) {
  // Sleeps in slices of at most 100 ms, so a full 3 s wait looks at the abandon flag about 30
  // times. An abandoned wait leaves unanswered_ unset, since the server was not at fault.
  while (!done() && !waitsAbandoned.load()) {
    const pa_usec_t now = pa_rtclock_now();
    if (now >= deadline) {
      unanswered_ = true;
      if (note_) *note_ = now;
      return false;
    }
    Alarm alarm{this};
    // With 40 ms left the alarm rings at the deadline, not 60 ms past it. Other signals also wake
    // the inner loop, which goes back to sleep until done() holds or this alarm rang.
    pa_time_event* event = pa_context_rttime_new(
        context_, std::min(deadline, now + kAbandonPollUsec), &ringAlarm, &alarm);
    while (!done() && !alarm.rang) pa_threaded_mainloop_wait(loop_);
    pa_threaded_mainloop_get_api(loop_)->time_free(event);
  }
  return done();
}

bool PulseConnection::waitFor(pa_operation* operation, pa_usec_t deadline) {
  if (!operation) return false;
  pa_operation_set_state_callback(
      operation, [](pa_operation*, void* self) { static_cast<PulseConnection*>(self)->signal(); },
      this);
  // True means only that the operation no longer runs. libpulse also cancels operations when their
  // context fails, so callers must check that their result arrived.
  const bool done = waitUntil(
      [operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; }, deadline);
  if (!done) pa_operation_cancel(operation);
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  pa_operation_unref(operation);
  return done;
}

void abandonServerWaits() {
  // Signals nobody: each waiter sees the flag at its next alarm.
  waitsAbandoned = true;
}

// The first variable that is set wins: with only XDG_RUNTIME_DIR=/run/user/1000 this gives
// unix:/run/user/1000/pulse/native. The result is used here for error texts; newContext() leaves
// the search to libpulse.
std::string serverLocation() {
  const std::string server = environment("PULSE_SERVER");
  if (!server.empty()) return server;
  const std::string runtime = environment("PULSE_RUNTIME_PATH");
  if (!runtime.empty()) return "unix:" + runtime + "/native";
  const std::string xdg = environment("XDG_RUNTIME_DIR");
  if (!xdg.empty()) return "unix:" + xdg + "/pulse/native";
  return "the per-user socket (XDG_RUNTIME_DIR is not set)";
}

}  // namespace mivex

#if defined(__SANITIZE_THREAD__)
// libpulse is not built with ThreadSanitizer: its lock-free pools and shared-memory
// ring look like races from outside. Every process that links this backend gets
// these suppressions; races in our own frames are still reported.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-16.1.so\nrace:libpulse.so.0\n";
}
#endif
