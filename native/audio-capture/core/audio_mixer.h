#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "annotated_mutex.h"
#include "core/echo_canceller.h"
#include "core/mix_block.h"
#include "core/mix_timeline.h"
#include "core/periodic_task.h"
#include "core/sample_conversion.h"

namespace mivex {

class DropReporter;
class PcmSink;
class RecordDirectory;
class WavWriter;

struct RecordingPaths {
  std::string mic;
  std::string system;
};

// Where the two sources meet: keeps the stream's timeline (MixTimeline), mixes each
// block (mixBlock), and hands the results to its outputs: PCM to the sink, the levels
// lines to their writer, the raw sources to the recordings; lost system audio is counted
// in the drop reporter. pushMic and pushSystem run on the one audio thread (the backend's
// loop thread), the rest on the command worker: startRecording, clearQueues and setters
// before any source delivers, stopRecording and endCapture after they all stopped, so the
// audio thread owns the mixing state without a lock. What the command worker says while
// the sources deliver (micStarted, micUnavailable, beginStop) is handed over in atomics
// and taken up before the next block.
class AudioMixer {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using LineWriter = std::function<void(std::string_view)>;

  // The outputs outlive the mixer.
  AudioMixer(PcmSink& pcm, LineWriter levels, DropReporter& drops,
             Clock clock = std::chrono::steady_clock::now);

  // at: when the block arrived, for audio kept from before now (a pre-roll); else now.
  void pushMic(const SampleBlock& block,
               std::optional<std::chrono::steady_clock::time_point> at = std::nullopt);
  // reference: the canceller's, when it is kept apart from the block (see
  // echoReferenceApart); else the block itself.
  void pushSystem(const SampleBlock& block,
                  std::optional<std::chrono::steady_clock::time_point> at = std::nullopt,
                  const SampleBlock* reference = nullptr);
  // The rate correction stretches the system audio against the speakers' clock, which
  // the echo keeps: while it may be applied (echo cancelled, system audio mixed), the
  // canceller's reference is converted without it and handed over beside the block.
  bool echoReferenceApart() const {
    return echoCancel_.load(std::memory_order_relaxed) && !micOnly_.load(std::memory_order_relaxed);
  }

  // Opens mic.wav and system.wav in dir, or with numbered the next free mic-<n>.wav and
  // system-<n>.wav; closes writers still held.
  std::optional<RecordingPaths> startRecording(std::shared_ptr<const RecordDirectory> dir,
                                               bool numbered = false);
  // The same in the directory at dir, which exists.
  std::optional<RecordingPaths> startRecording(const std::string& dir);
  // Detaches and finishes both recordings; does nothing when none is open.
  void stopRecording();

  // Set by the controller at START before any source starts.
  void setSystemOnly(bool systemOnly) { systemOnly_.store(systemOnly); }
  // Set by the controller at START before any source starts: the microphone alone is
  // captured, and a watch of its own tells when it stalls.
  void setMicOnly(bool micOnly) { micOnly_.store(micOnly); }
  // Set by the controller at START before any source starts: whether the system
  // audio's echo is taken out of the microphone. In microphone-only mode the system
  // audio then arrives as the canceller's reference only (and for system.wav).
  // samePath: the devices are those of the last cancelled capture, whose echo path
  // the canceller keeps.
  void setEchoCancel(bool on, bool samePath = false);
  // Set by the controller at START before any source starts: the microphone and the
  // system audio as the two channels of the stream instead of one mix.
  void setTracks(bool tracks) { tracks_.store(tracks); }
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
  // Microphone-only mode: writes mic_stalled once the microphone has been silent for the
  // stall time. Called by the stall watch every few tens of milliseconds.
  void checkMic();

  // Parts per million by which the system resampler should raise its output rate to keep
  // the system queue at its target depth (negative: lower it); read before each block.
  double systemRateCorrectionPpm() const { return correctionPpm_.load(std::memory_order_relaxed); }

 private:
  struct Emission;

  enum class MicNews : int { none, started, unavailable };

  // Mixes count samples of the queue's front (with the microphone block, or silence when
  // mic is null) into the emission, as one mix or as two tracks.
  void mix(Emission& out, const float* mic, int64_t n, int64_t a,
           std::chrono::steady_clock::time_point now);
  static size_t trackDelayFor(int64_t micBlock) {
    return static_cast<size_t>(SystemQueue::kTargetSamples + micBlock / 4);
  }
  // The two tracks of n frames into pcm; the sums those of the undelayed microphone.
  MixSums putTracks(const float* mic, int64_t n, int64_t a, uint8_t* pcm);
  // Applies what the command worker said; on the audio thread, or once no source delivers.
  void takeNews();
  // System-only mode: the block as the stream, alone or as the second track.
  void writeSystemOnly(const SampleBlock& block);
  // Writes the emission's lines, recording and PCM.
  void emit(Emission& out, const SampleBlock* micBlock);
  // Counts clipped samples of the mix; writes audio_clipped at most once a second, or
  // at once when flush.
  void noteClipped(int64_t samples, bool flush);
  // Microphone-only mode, on the audio thread: the block ends a stall the watch found.
  void noteMicOnlyBlock(int64_t n);

  PcmSink& pcm_;
  const LineWriter levels_;
  DropReporter& drops_;
  const Clock clock_;

  // The audio thread's, or the command worker's while no source delivers:
  MixTimeline timeline_;
  LevelWindow levelWindow_;
  // Tracks in the default mode: the system audio reaches the stream through its queue,
  // which holds its target beyond the block being mixed and up to a block more, as the
  // two sources' fragments happen to fall (41 to 60 ms measured at 20 ms blocks on both
  // servers); the microphone's track waits the middle of that, so the two tracks keep
  // the server's timing. Sized by a capture's first microphone block, while it holds
  // silence.
  TrackDelay micTrackDelay_{trackDelayFor(MixTimeline::kDefaultMicBlock)};
  bool micTrackSized_ = false;
  int64_t pushCount_ = 0;
  int64_t clipPending_ = 0;
  std::chrono::steady_clock::time_point clipToldAt_{};
  std::shared_ptr<WavWriter> micWriter_;
  std::shared_ptr<WavWriter> sysWriter_;
  // The command worker's word while the sources deliver.
  std::atomic<MicNews> micNews_{MicNews::none};
  std::atomic<std::chrono::steady_clock::rep> micStartedAt_{0};
  std::atomic<bool> stopNews_{false};
  std::atomic<bool> systemOnly_{false};
  std::atomic<bool> echoCancel_{false};
  std::atomic<bool> tracks_{false};
  // Built by the first capture that cancels echo, before echoCancel_ is first set, and
  // kept; locks itself.
  std::unique_ptr<EchoCanceller> echo_;
  std::atomic<double> correctionPpm_{0.0};
  // Microphone-only stalls: no other source's blocks find them, so a watch thread does.
  // It meets the audio thread only in these atomics; the lock orders the two lines and is
  // taken only when a stall begins or ends.
  std::atomic<bool> micOnly_{false};
  std::atomic<std::chrono::steady_clock::rep> micSeenAt_{0};  // last block or start; 0: none
  std::atomic<int64_t> micOnlyBlock_{MixTimeline::kDefaultMicBlock};
  std::atomic<bool> micStallTold_{false};
  std::atomic<bool> micStallOver_{false};  // the capture is stopping
  Mutex stallLineLock_;
  // Made and ended on the command worker (micStarted, beginStop). Declared last: it ends
  // first.
  std::unique_ptr<PeriodicTask> stallWatch_;
};

}  // namespace mivex
