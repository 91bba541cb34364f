#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <cstdlib>
#include <optional>

namespace mivex {

// A record stream delivers the fragment its owner asks for, else 20 ms, unless
// MIVEX_AUDIO_FRAGMENT_MS names one: short enough for a live meter and low latency, long
// enough to keep the server's wake-ups cheap. Whole 10 ms, so the 16 kHz resampler
// truncates nothing at the usual rates. The server's share of the cost falls with longer
// fragments (bench/live).
inline constexpr uint32_t kFragmentMs = 20;
inline constexpr uint32_t kMaxFragmentMs = 100;

// The fragment that a setting names: a whole multiple of 10 ms up to kMaxFragmentMs
// in plain digits; nothing for any other text.
inline std::optional<uint32_t> fragmentMsSetting(const char* value) {
  if (value == nullptr || *value == '\0') return std::nullopt;
  uint32_t ms = 0;
  for (const char* c = value; *c; ++c) {
    if (*c < '0' || *c > '9' || ms > kMaxFragmentMs) return std::nullopt;
    ms = ms * 10 + static_cast<uint32_t>(*c - '0');
  }
  if (ms > 0 && ms <= kMaxFragmentMs && ms % 10 == 0) return ms;
  return std::nullopt;
}

// The fragment a stream asks of the server: the setting, read from the environment once
// per process, where it names one; else the one wanted (0: kFragmentMs).
inline uint32_t fragmentMsFor(uint32_t wanted) {
  static const std::optional<uint32_t> setting =
      fragmentMsSetting(std::getenv("MIVEX_AUDIO_FRAGMENT_MS"));
  if (setting) return *setting;
  return wanted > 0 ? wanted : kFragmentMs;
}

// Frames in one fragment of ms at the given rate, at least one.
inline uint32_t fragmentFrames(uint32_t rate, uint32_t ms) {
  const uint32_t frames = static_cast<uint32_t>((uint64_t{rate} * ms + 500) / 1000);
  return frames ? frames : 1;
}

// Between captures a warm stream asks for fragments this long: the server and this
// process wake a fifth as often, and nothing is lost, only delivered later in bigger
// pieces. A capture's START asks for its own fragment again; what the server held back
// comes live, right after the pre-roll.
inline constexpr uint32_t kIdleFragmentMs = 100;

// What the server keeps of a stream that is not read (a frozen process, a blocked loop)
// before it drops the oldest; the loss is then counted (DeliveryClock). Ten seconds of
// 48 kHz stereo float fit under PulseAudio's own cap of 4 MiB, which it applies to more.
inline constexpr uint32_t kServerBufferMs = 10000;

// Asks the server for fragment-sized deliveries (its default fragment is 2 s) and a
// buffer of kServerBufferMs.
inline pa_buffer_attr recordBufferAttr(uint32_t fragmentBytes, const pa_sample_spec& sampleSpec) {
  pa_buffer_attr attr;
  attr.maxlength =
      static_cast<uint32_t>(pa_usec_to_bytes(uint64_t{kServerBufferMs} * 1000, &sampleSpec));
  attr.tlength = static_cast<uint32_t>(-1);
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(-1);
  attr.fragsize = fragmentBytes;
  return attr;
}

}  // namespace mivex
