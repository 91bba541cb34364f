#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/echo_canceller.h"
#include "core/mix_block.h"
#include "core/mix_timeline.h"
#include "core/sample_conversion.h"

namespace mivex {

class DropReporter;
class PcmSink;
class WavWriter;

struct RecordingPaths {
  std::string mic;
  std::string system;
};

// Where the two sources meet: keeps the stream's timeline (MixTimeline), mixes each
// block (mixBlock), and hands the results to its outputs: PCM to the sink, the levels
// lines to their writer, the raw sources to the recordings; lost system audio is counted
// in the drop reporter. pushMic and pushSystem run on the one audio thread (the backend's
// loop thread), the rest on the command worker. lock_ is held for in-memory work only;
// every write happens outside it, so the blocks are written in the order they were mixed.
class AudioMixer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using LineWriter = std::function<void(std::string_view)>;

  // The outputs outlive the mixer.
  AudioMixer(PcmSink& pcm, LineWriter levels, DropReporter& drops,
             Clock clock = std::chrono::steady_clock::now);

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
  // At START: empties the system queue and begins a new timeline.
  void clearQueues();
  // At START in the default mode, after the microphone's start: whether it runs decides
  // who paces the stream until its first block.
  void micStarted();
  void micUnavailable();
  // At STOP: beginStop before the sources stop (their ends are neither stall nor loss),
  // endCapture after, which writes what system pacing still holds.
  void beginStop();
  void endCapture();

  // Parts per million by which the system resampler should raise its output rate to keep
  // the system queue at its target depth (negative: lower it); read before each block.
  double systemRateCorrectionPpm() const { return correctionPpm_.load(std::memory_order_relaxed); }

 private:
  struct Emission;

  // REQUIRES: lock_ held. Mixes count samples of the queue's front (with the microphone
  // block, or silence when mic is null) into the emission.
  void mixLocked(Emission& out, const float* mic, int64_t n, int64_t a,
                 std::chrono::steady_clock::time_point now);
  // Writes the emission's lines, recording and PCM.
  void emit(Emission& out, const SampleBlock* micBlock);

  PcmSink& pcm_;
  const LineWriter levels_;
  DropReporter& drops_;
  const Clock clock_;

  std::mutex lock_;
  MixTimeline timeline_;                  // GUARDED_BY(lock_)
  LevelWindow levelWindow_;               // GUARDED_BY(lock_)
  int64_t pushCount_ = 0;                 // GUARDED_BY(lock_)
  std::shared_ptr<WavWriter> micWriter_;  // GUARDED_BY(lock_)
  std::shared_ptr<WavWriter> sysWriter_;  // GUARDED_BY(lock_)
  std::atomic<bool> systemOnly_{false};
  std::atomic<bool> echoCancel_{false};
  // Built by the first capture that cancels echo, before echoCancel_ is first set, and
  // kept; locks itself; never called with lock_ held.
  std::unique_ptr<EchoCanceller> echo_;
  std::atomic<double> correctionPpm_{0.0};
};

}  // namespace mivex
