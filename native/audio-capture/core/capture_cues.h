#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/capture_source.h"

namespace mivex {

// The lines that tell a host when a capture's audio really flows, so that it can cue the
// person: first_audio at the first block of the source that leads the capture (the
// microphone, or system audio alone), with the time since the START was read; and
// mic_profile_changed when a card switches profile while the microphone opens (a
// headset taken to its headset profile). arm and disarm run on the command worker,
// blockArrived on the loop thread, profileChanged on the device events thread; they
// meet in atomics only.
class CaptureCues {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using LineWriter = std::function<void(std::string_view)>;

  // A switch that comes this long after the first audio is no longer the opening's.
  static constexpr std::chrono::milliseconds kProfileWindow{2000};

  explicit CaptureCues(LineWriter write, Clock clock = std::chrono::steady_clock::now);

  // At START, before any source opens: when the START was read, and which source leads.
  void arm(std::chrono::steady_clock::time_point startReadAt, SourceKind leading);
  // Right after capture_started: a first block that came before it is told now, so that
  // every line of the capture follows that one.
  void release();
  // At STOP: no cue of this capture follows.
  void disarm();
  // Every block of every source, as it arrives.
  void blockArrived(SourceKind kind);
  // A card switched profile: told while the microphone opens (the leading source being
  // the microphone, until kProfileWindow after its first audio).
  void profileChanged(const std::string& card, const std::string& oldProfile,
                      const std::string& newProfile);

 private:
  using Rep = std::chrono::steady_clock::rep;

  Rep now() const { return clock_().time_since_epoch().count(); }
  // Writes first_audio unless it was written.
  void tellFirst();

  const LineWriter write_;
  const Clock clock_;
  std::atomic<bool> armed_{false};
  std::atomic<SourceKind> leading_{SourceKind::microphone};
  std::atomic<Rep> readAt_{0};
  std::atomic<Rep> firstAt_{0};  // 0: no audio yet
  std::atomic<bool> released_{false};
  std::atomic<bool> told_{false};
};

}  // namespace mivex
