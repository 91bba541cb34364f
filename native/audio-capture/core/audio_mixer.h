#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/echo_canceller.h"
#include "core/sample_conversion.h"

namespace mivex {

class PcmSink;
class WavWriter;

struct RecordingPaths {
  std::string mic;
  std::string system;
};

// Where the two sources meet: mixes queued system audio into each microphone block,
// writes the PCM output stream, the levels lines and the recordings.
// pushMic runs on the microphone's tap thread, pushSystem on the system-audio queue,
// the rest on the command worker; all may run at once. lock_ is held for in-memory
// work only; every write happens outside it.
class AudioMixer {
 public:
  static constexpr int64_t maxSysBufferSamples = 8000;

  explicit AudioMixer(PcmSink& pcm);

  void pushMic(const SampleBlock& block);
  void pushSystem(const SampleBlock& block);

  // Opens mic.wav and system.wav in dir (which exists); closes writers still held.
  std::optional<RecordingPaths> startRecording(const std::string& dir);
  // Detaches and finishes both recordings; does nothing when none is open.
  void stopRecording();

  // Set by the controller at START before any source starts.
  void setSystemOnly(bool systemOnly) { systemOnly_.store(systemOnly); }
  // Set by the controller at START before any source starts: whether the system
  // audio's echo is taken out of the microphone's share of the mix.
  void setEchoCancel(bool on);
  // Empties the pending system buffer (at START); microphone blocks are mixed
  // straight from the caller's block, so nothing of them is ever pending.
  void clearQueues();

  // How far the system resampler should stretch its ratio, in parts per million, to keep
  // the system queue at its target depth; read by the system source before each block.
  double systemRateCorrectionPpm() const { return 0.0; }

 private:
  // REQUIRES: lock_ held. The levels line when this push closes the window, else empty.
  std::string advanceLevelWindow(double micSq, double sysSq, int64_t n, int64_t a);

  PcmSink& pcm_;
  std::mutex lock_;
  SampleBlock sysBuffer_;  // GUARDED_BY(lock_)
  int64_t pushCount_ = 0;  // GUARDED_BY(lock_)
  std::atomic<bool> systemOnly_{false};
  std::atomic<bool> echoCancel_{false};
  EchoCanceller echo_;                    // locks itself; never called with lock_ held
  std::shared_ptr<WavWriter> micWriter_;  // GUARDED_BY(lock_)
  std::shared_ptr<WavWriter> sysWriter_;  // GUARDED_BY(lock_)
  double levelMicSq_ = 0.0;               // GUARDED_BY(lock_)
  double levelSysSq_ = 0.0;               // GUARDED_BY(lock_)
  int64_t levelMicN_ = 0;                 // GUARDED_BY(lock_)
  int64_t levelSysN_ = 0;                 // GUARDED_BY(lock_)
  const int64_t levelWindowSamples_;
};

}  // namespace mivex
