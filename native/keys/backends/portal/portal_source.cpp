/*
 * Turns one desktop-wide shortcut into key events by talking to the portal over the session bus.
 * Setting up is synchronous: match rules go in first, then a session is created and the shortcut
 * bound, and each of these two requests is answered by a separate Response signal that has to be
 * awaited. Afterwards the event loop polls the bus descriptor and calls dispatch(), which runs the
 * static callbacks; they get the object as their user pointer and change its state. Losing the bus
 * or the session is final, and a held shortcut is then released.
 */
#include "backends/portal/portal_source.h"

#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "core/trigger_keys.h"

namespace mivex {
namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kShortcuts[] = "org.freedesktop.portal.GlobalShortcuts";
// Sent when binding and compared when a signal arrives, so both sides must use this one constant.
constexpr char kShortcutId[] = "talk";
constexpr char kDescription[] = "Talk to the dictation tool";
// The desktop may ask the user to confirm the shortcut before it answers.
constexpr auto kResponseWait = std::chrono::seconds(60);

// Falls back from the bus's message to the error name and then to the number: rc -5 without either
// gives "error 5".
std::string errorText(const sd_bus_error& error, int rc) {
  if (error.message) return error.message;
  if (error.name) return error.name;
  return std::string("error ") + std::to_string(-rc);
}

// ":1.42" -> "1_42", as the portal names its request objects.
std::string senderPart(const char* unique) {
  // A null name, or one without the leading colon, gives an empty part.
  std::string part = unique && *unique == ':' ? unique + 1 : "";
  for (char& c : part) {
    if (c == '.') c = '_';
  }
  return part;
}

// Reads "session_handle" from a Response's results, string or object path.
std::string sessionHandle(sd_bus_message* results) {
  std::string handle;
  if (sd_bus_message_enter_container(results, 'a', "{sv}") < 0) return handle;
  // Entering returns 0 at the end of the array and a negative value on error; either ends the
  // loop.
  while (sd_bus_message_enter_container(results, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(results, "s", &key);
    char type = 0;
    const char* contents = nullptr;
    // Reading a variant requires naming the type inside it, so its signature is peeked first: "s"
    // for a string, "o" for an object path.
    sd_bus_message_peek_type(results, &type, &contents);
    std::string kind = contents ? contents : "";
    const char* value = nullptr;
    if (key && std::string(key) == "session_handle" && (kind == "s" || kind == "o") &&
        sd_bus_message_read(results, "v", kind.c_str(), &value) >= 0 && value) {
      handle = value;
    } else {
      // An entry must be consumed to its end before its container can be left.
      sd_bus_message_skip(results, "v");
    }
    sd_bus_message_exit_container(results);
  }
  return handle;
}

}  // namespace

std::unique_ptr<PortalSource> PortalSource::open(KeyEventSink& sink,
                                                 const std::string& preferredTrigger,
                                                 Failure& failure, std::string& detail) {
  std::unique_ptr<PortalSource> source(new PortalSource(sink));
  // Set ahead of each stage, so every early return already carries the right reason.
  failure = Failure::noBus;
  int rc = sd_bus_open_user(&source->bus_);
  if (rc < 0) {
    // The early return destroys the source, and its destructor must find no bus to close.
    source->bus_ = nullptr;
    detail = std::strerror(-rc);
    return nullptr;
  }
  failure = Failure::noPortal;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  uint32_t version = 0;
  // Only whether the property can be read matters: a failure means no portal offers this
  // interface. The version number itself is not used.
  rc = sd_bus_get_property_trivial(source->bus_, kPortal, kPortalPath, kShortcuts, "version",
                                   &error, 'u', &version);
  if (rc < 0) {
    detail = errorText(error, rc);
    sd_bus_error_free(&error);
    return nullptr;
  }
  const char* owner = nullptr;
  // Signals carry the sender's unique name, not the well-known one, so the owner is resolved here
  // for fromPortal() to compare with.
  rc = sd_bus_call_method(source->bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                          "org.freedesktop.DBus", "GetNameOwner", &error, &reply, "s", kPortal);
  if (rc < 0 || sd_bus_message_read(reply, "s", &owner) < 0 || !owner) {
    detail = errorText(error, rc);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return nullptr;
  }
  source->portalOwner_ = owner;
  sd_bus_message_unref(reply);
  failure = Failure::refused;
  // The order is fixed: the matches must exist before the first request, and binding needs the
  // session's path.
  if (!source->subscribe() || !source->createSession(detail) ||
      !source->bindShortcut(preferredTrigger, detail)) {
    return nullptr;
  }
  failure = Failure::none;
  return source;
}

PortalSource::PortalSource(KeyEventSink& sink) : sink_(sink) {}

// Also cleans up after a failed open(), when some members are still null; the unref calls accept
// that. Slots and message are released before the bus they belong to.
PortalSource::~PortalSource() {
  if (bus_ && !session_.empty() && !gone_) {
    sd_bus_call_method(bus_, kPortal, session_.c_str(), "org.freedesktop.portal.Session", "Close",
                       nullptr, nullptr, "");
  }
  for (sd_bus_slot* slot : slots_) sd_bus_slot_unref(slot);
  sd_bus_message_unref(response_);
  sd_bus_flush_close_unref(bus_);
}

int PortalSource::pollFd() const {
  return gone_ ? -1 : sd_bus_get_fd(bus_);
}

void PortalSource::dispatch() {
  if (gone_) return;
  // One wakeup may bring several messages, and those already read into memory no longer make the
  // descriptor readable, so the queue is emptied until 0 is returned.
  for (;;) {
    int rc = sd_bus_process(bus_, nullptr);
    if (rc < 0) {
      lose();
      return;
    }
    if (rc == 0) return;
  }
}

bool PortalSource::subscribe() {
  // Response signals of every request of ours; each request's own path is matched
  // when it arrives, so none can slip past between the call and its match.
  std::string prefix = requestPath("");
  // requestPath("") ends in a slash, which path_namespace does not allow: ".../request/1_42/"
  // becomes ".../request/1_42".
  prefix.pop_back();
  std::string rule =
      "type='signal',interface='org.freedesktop.portal.Request',member='Response',"
      "path_namespace='" +
      prefix + "'";
  // Each match is filed in its own slot with this object as user pointer, so the object must not
  // move. No sender is given here; the callbacks check it.
  return sd_bus_add_match(bus_, &slots_[0], rule.c_str(), onResponse, this) >= 0 &&
         sd_bus_match_signal(bus_, &slots_[1], nullptr, kPortalPath, kShortcuts, "Activated",
                             onActivated, this) >= 0 &&
         sd_bus_match_signal(bus_, &slots_[2], nullptr, kPortalPath, kShortcuts, "Deactivated",
                             onDeactivated, this) >= 0;
}

// Predicts the path the portal will give a request: for sender ":1.42" and token "mivex_bind_77"
// it ends in "/request/1_42/mivex_bind_77".
std::string PortalSource::requestPath(const std::string& token) const {
  const char* unique = nullptr;
  sd_bus_get_unique_name(bus_, &unique);
  return std::string(kPortalPath) + "/request/" + senderPart(unique) + "/" + token;
}

bool PortalSource::createSession(std::string& detail) {
  std::string token = "mivex_session_" + std::to_string(getpid());
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int rc = sd_bus_call_method(bus_, kPortal, kPortalPath, kShortcuts, "CreateSession", &error,
                              nullptr, "a{sv}", 2, "handle_token", "s", token.c_str(),
                              "session_handle_token", "s", token.c_str());
  if (rc < 0) {
    detail = "CreateSession: " + errorText(error, rc);
    sd_bus_error_free(&error);
    return false;
  }
  if (!awaitResponse(requestPath(token), detail)) return false;
  // awaitResponse() has already read the code, so the message stands at the results. The handle is
  // copied out because the next wait drops this message.
  session_ = sessionHandle(response_);
  if (session_.empty()) {
    detail = "CreateSession gave no session";
    return false;
  }
  // Can be added only now, since the rule names the session's own path.
  std::string rule =
      "type='signal',interface='org.freedesktop.portal.Session',member='Closed',"
      "path='" +
      session_ + "'";
  return sd_bus_add_match(bus_, &slots_[3], rule.c_str(), onClosed, this) >= 0;
}

bool PortalSource::bindShortcut(const std::string& preferredTrigger, std::string& detail) {
  std::string token = "mivex_bind_" + std::to_string(getpid());
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  int rc = sd_bus_message_new_method_call(bus_, &call, kPortal, kPortalPath, kShortcuts,
                                          "BindShortcuts");
  // The first failure skips the remaining steps, yet both messages are released below on every
  // path.
  if (rc >= 0) {
    // The signature reads: session path, array of one shortcut (id and two properties), empty
    // parent window, one option. The counts 1, 2 and 1 must match the entries that follow them.
    rc = sd_bus_message_append(call, "oa(sa{sv})sa{sv}", session_.c_str(), 1, kShortcutId, 2,
                               "description", "s", kDescription, "preferred_trigger", "s",
                               preferredTrigger.c_str(), "", 1, "handle_token", "s", token.c_str());
  }
  if (rc >= 0) rc = sd_bus_call(bus_, call, 0, &error, &reply);
  sd_bus_message_unref(call);
  sd_bus_message_unref(reply);
  if (rc < 0) {
    detail = "BindShortcuts: " + errorText(error, rc);
    sd_bus_error_free(&error);
    return false;
  }
  return awaitResponse(requestPath(token), detail);
}

bool PortalSource::awaitResponse(const std::string& path, std::string& detail) {
  // Dropping the old Response loses nothing new: signals that arrived during the method call are
  // still queued and reach onResponse() only through sd_bus_process() below.
  sd_bus_message_unref(response_);
  response_ = nullptr;
  auto limit = std::chrono::steady_clock::now() + kResponseWait;
  while (!response_ || path != sd_bus_message_get_path(response_)) {
    int rc = sd_bus_process(bus_, nullptr);
    if (rc < 0) {
      detail = "the session bus went away";
      return false;
    }
    auto left = limit - std::chrono::steady_clock::now();
    if (left <= left.zero()) {
      detail = "the portal did not answer";
      return false;
    }
    // Sleeps only when nothing was processed; otherwise the loop goes round at once, as the
    // Response may have just come in. The wait is capped by the time left.
    if (rc == 0) {
      sd_bus_wait(bus_, std::chrono::duration_cast<std::chrono::microseconds>(left).count());
    }
  }
  // Starts as a refusal, so a Response whose code cannot be read does not pass for consent.
  uint32_t code = 2;
  sd_bus_message_read(response_, "u", &code);
  if (code != 0) {
    detail = code == 1 ? "the shortcut was declined" : "the portal refused the shortcut";
    return false;
  }
  return true;
}

// Repeats are dropped: two activations in a row give one press, and a deactivation without a press
// gives nothing.
void PortalSource::shortcutSignal(sd_bus_message* message, bool active) {
  const char* session = nullptr;
  const char* id = nullptr;
  // Only the portal speaks for the shortcut; any other client of the bus could send these.
  if (!fromPortal(message) || sd_bus_message_read(message, "os", &session, &id) < 0 ||
      session_ != session || std::string(id) != kShortcutId || active == active_) {
    return;
  }
  active_ = active;
  // No other modifier is visible here, so the flags word is the shortcut's bit or 0.
  sink_.modifierChanged(SHORTCUT_KEY_CODE, active ? FLAG_SHORTCUT : 0);
}

// Reached from a failed dispatch() and from a Closed signal; gone_ makes the second call do
// nothing.
void PortalSource::lose() {
  if (gone_) return;
  gone_ = true;
  if (!active_) return;
  // The sink hears of the loss before the release, the same order as in
  // KeyStateTracker::dropDevice().
  sink_.sourceLost();
  active_ = false;
  sink_.modifierChanged(SHORTCUT_KEY_CODE, 0);
}

bool PortalSource::fromPortal(sd_bus_message* message) const {
  const char* sender = sd_bus_message_get_sender(message);
  return sender && portalOwner_ == sender;
}

int PortalSource::onResponse(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* source = static_cast<PortalSource*>(self);
  if (!source->fromPortal(message)) return 0;
  sd_bus_message_unref(source->response_);
  // The reference keeps the message alive after the callback returns. Its path is not checked
  // here; awaitResponse() does that.
  source->response_ = sd_bus_message_ref(message);
  return 0;
}

int PortalSource::onActivated(sd_bus_message* message, void* self, sd_bus_error*) {
  static_cast<PortalSource*>(self)->shortcutSignal(message, true);
  return 0;
}

int PortalSource::onDeactivated(sd_bus_message* message, void* self, sd_bus_error*) {
  static_cast<PortalSource*>(self)->shortcutSignal(message, false);
  return 0;
}

int PortalSource::onClosed(sd_bus_message* message, void* self, sd_bus_error*) {
  auto* source = static_cast<PortalSource*>(self);
  if (source->fromPortal(message)) source->lose();
  return 0;
}

}  // namespace mivex
