#pragma once

#include <cstdint>
#include <functional>
#include <optional>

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
// float; otherwise it holds one pointer per channel, each covering frameLength frames.
// The pointers are valid only during the tap call.
struct AudioPcmBuffer {
  const float* const* floatChannelData = nullptr;
  uint32_t frameLength = 0;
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
  // Starts delivering buffers to an installed tap; nullopt on success.
  virtual std::optional<PlatformError> start() = 0;
  virtual void stop() = 0;
};

}  // namespace mivex
