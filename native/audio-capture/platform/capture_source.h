#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace mivex {

// A failure reported by a backend, in words the core puts into its status lines.
struct PlatformError {
  enum class Kind { failed, noDevice };
  std::string description;
  Kind kind = Kind::failed;
};

enum class SourceKind { microphone, monitor };

// What to capture. The backend picks the device when none is named (its own setting,
// else the system's default, followed while it changes).
struct SourceDescription {
  SourceKind kind = SourceKind::microphone;
  std::string device;
  // A monitor leaves out what this process plays itself (0: nothing left out).
  int64_t excludedProcess = 0;
  // How much audio each delivery should carry, in ms (0: the backend's own choice).
  uint32_t fragmentMs = 0;
};

enum class SampleFormat { unknown, float32 };

struct StreamFormat {
  SampleFormat sample = SampleFormat::unknown;
  uint32_t rate = 0;
  uint32_t channels = 0;
};

// Interleaved frames, valid during the data callback only: the sample of channel c in
// frame k at k * channels + c.
struct CapturedFrames {
  StreamFormat format;
  const void* data = nullptr;
  uint32_t frames = 0;
  // Frames the server or the backend lost just before these (a hole, a full buffer).
  uint64_t lostFrames = 0;
};

struct SourceDevice {
  std::string name;
  std::string description;
};

struct SourceEvent {
  enum class Kind { formatChanged, started, lost, deviceChanged };
  Kind kind = Kind::started;
  StreamFormat format;  // formatChanged
  SourceDevice device;  // started, deviceChanged
  std::string reason;   // lost
  // lost: the connection to the audio server went with the source, so every source of
  // the capture is lost and the server may come back.
  bool serverGone = false;

  static SourceEvent formatChanged(StreamFormat f) { return {Kind::formatChanged, f, {}, {}}; }
  static SourceEvent started(SourceDevice d) { return {Kind::started, {}, std::move(d), {}}; }
  static SourceEvent lost(std::string why) { return {Kind::lost, {}, {}, std::move(why)}; }
  static SourceEvent serverLost(std::string why) {
    return {Kind::lost, {}, {}, std::move(why), true};
  }
  static SourceEvent deviceChanged(SourceDevice d) {
    return {Kind::deviceChanged, {}, std::move(d), {}};
  }
};

struct SourceCallbacks {
  std::function<void(const CapturedFrames&)> data;
  std::function<void(const SourceEvent&)> state;
};

// One capture's source. Every data callback of a capture (all its sources) runs on one
// thread, the backend's loop thread, one call at a time: short, never waiting on the
// server, stdout or disk. The state callback runs within start() (formatChanged as soon
// as the device's format is known, then started) and later on the loop thread (lost,
// once; deviceChanged; formatChanged). No callback runs after stop() returns.
class CaptureSource {
 public:
  virtual ~CaptureSource() = default;
  // Connects, finds the device and starts delivering; nullopt once started.
  virtual std::optional<PlatformError> start() = 0;
  virtual void stop() = 0;
  // At STOP, while the source still delivers: marks what the device has captured by now,
  // the audio still on its way through the server included. awaitEnd() then returns once
  // all of it has been delivered, to the end of the block it ends in (or, from a source
  // that went quiet, what came, the last of it in a shorter block); no later block
  // follows. A backend that holds nothing back leaves both as they are.
  virtual void markEnd() {}
  virtual void awaitEnd() {}
  // A source kept open past the end goes on delivering from where it ended.
  virtual void resumeAfterEnd() {}
  // Between captures nothing is live (idle): a backend may deliver in larger, later
  // blocks, to wake less.
  virtual void setIdle(bool idle) { (void)idle; }
  // How much of what the device has captured by now is still to be delivered (held back
  // while idle, on its way through the server); waits for the server's answer. Zero when
  // nothing is held back or the answer is not known.
  virtual std::chrono::microseconds undelivered() { return {}; }
};

}  // namespace mivex
