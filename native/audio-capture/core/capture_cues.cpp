#include "core/capture_cues.h"

#include "json_line.h"

namespace mivex {

CaptureCues::CaptureCues(LineWriter write, Clock clock)
    : write_(std::move(write)), clock_(std::move(clock)) {}

void CaptureCues::arm(std::chrono::steady_clock::time_point startReadAt, SourceKind leading) {
  leading_.store(leading);
  readAt_.store(startReadAt.time_since_epoch().count());
  firstAt_.store(0);
  released_.store(false);
  told_.store(false);
  armed_.store(true);
}

// Whichever of the loop thread and the command worker sees the other's store writes.
void CaptureCues::release() {
  released_.store(true);
  if (firstAt_.load() != 0) tellFirst();
}

void CaptureCues::disarm() {
  armed_.store(false);
}

// Two loads per block once the cue is given.
void CaptureCues::blockArrived(SourceKind kind) {
  if (kind != leading_.load(std::memory_order_relaxed) || firstAt_.load() != 0 || !armed_.load())
    return;
  const Rep at = now();
  Rep none = 0;
  if (!firstAt_.compare_exchange_strong(none, at)) return;
  if (released_.load()) tellFirst();
}

void CaptureCues::tellFirst() {
  if (told_.exchange(true)) return;
  const std::chrono::steady_clock::duration waited(firstAt_.load() - readAt_.load());
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(waited).count();
  write_(JsonLine()
             .add("type", "status")
             .add("msg", "first_audio")
             .addJson("latency_ms", std::to_string(ms < 0 ? 0 : ms))
             .add("source", leading_.load() == SourceKind::microphone ? "mic" : "system")
             .text());
}

// The server tells the switch on another connection than the capture's, so the events
// of the opening may come after its first audio.
void CaptureCues::profileChanged(const std::string& card, const std::string& oldProfile,
                                 const std::string& newProfile) {
  if (!armed_.load() || leading_.load() != SourceKind::microphone) return;
  const Rep first = firstAt_.load();
  if (first != 0 && std::chrono::steady_clock::duration(now() - first) > kProfileWindow) return;
  write_(JsonLine()
             .add("type", "status")
             .add("msg", "mic_profile_changed")
             .add("card", card)
             .add("old_profile", oldProfile)
             .add("new_profile", newProfile)
             .text());
}

}  // namespace mivex
