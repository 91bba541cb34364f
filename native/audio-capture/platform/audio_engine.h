#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/platform_error.h"

namespace mivex {

// Common-format code of 32-bit float samples.
inline constexpr uint32_t kCommonFormatFloat32 = 1;

// Format of the buffers that an input node delivers on a bus.
struct AudioFormat {
  double sampleRate = 0.0;
  uint32_t channelCount = 0;
  uint32_t commonFormat = 0;
  bool isInterleaved = false;
};

// One captured buffer. floatChannelData is null when the samples are not 32-bit
// float; otherwise it holds one pointer per channel, each covering frameLength frames,
// frame k of channel c at floatChannelData[c][k * stride]. A backend that holds the
// frames interleaved hands planes that point into them (plane c at base + c, stride
// the channel count) instead of copying. The pointers are valid only during the tap call.
struct AudioPcmBuffer {
  const float* const* floatChannelData = nullptr;
  uint32_t frameLength = 0;
  uint32_t stride = 1;
  // Frames the device or the backend lost since the previous buffer (a hole that the
  // server reported, a fragment it could not take); counted as dropped audio.
  uint64_t lostFrames = 0;
};

// The device behind an input node: the system's name for it and its human name.
struct AudioDevice {
  std::string name;
  std::string description;
};

using AudioTapBlock = std::function<void(const AudioPcmBuffer&)>;

// The default input device. Called from the command worker only. The tap block runs
// on the engine's own thread, one buffer at a time, and never after removeTap returns.
class AudioInputNode {
 public:
  virtual ~AudioInputNode() = default;
  virtual AudioFormat outputFormat(int bus) = 0;
  virtual void installTap(int bus, uint32_t bufferSize, const AudioFormat& format,
                          AudioTapBlock block) = 0;
  virtual void removeTap(int bus) = 0;
};

// Owns the input node; the same node is returned on every call.
class AudioEngine {
 public:
  virtual ~AudioEngine() = default;
  virtual AudioInputNode& inputNode() = 0;
  // Connects to the input device and reads its format, so that outputFormat() and
  // inputDevice() only report; nullopt on success. start() prepares when needed.
  virtual std::optional<PlatformError> prepare() { return std::nullopt; }
  // The device that prepare() found; empty fields when there is none.
  virtual AudioDevice inputDevice() const { return {}; }
  // Starts delivering buffers to an installed tap; nullopt on success.
  virtual std::optional<PlatformError> start() = 0;
  virtual void stop() = 0;
};

}  // namespace mivex
