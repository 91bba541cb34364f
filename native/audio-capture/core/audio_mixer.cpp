/*
 * Turns pushed microphone and system blocks into one 16-bit stream, with levels lines, log lines
 * and raw recordings beside it. In the default mode a push first takes up pending news, then asks
 * the timeline for a plan, mixes what the plan allows into an Emission, and lets emit write it
 * out. A microphone block normally drives the mixing; a system block does so only when the
 * timeline says it paces the stream. System-only and microphone-only captures leave that path
 * early in pushSystem. A capture runs from clearQueues through the pushes to beginStop and
 * endCapture.
 */
#include "core/audio_mixer.h"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/drop_reporter.h"
#include "core/globals.h"
#include "core/number_format.h"
#include "core/pcm_sink.h"
#include "core/record_directory.h"
#include "core/status_log.h"
#include "core/wav_writer.h"

namespace mivex {
namespace {

using Time = std::chrono::steady_clock::time_point;

constexpr auto kClipReportInterval = std::chrono::seconds(1);

// What one mixed block measured, for the debug line.
struct MixStats {
  int64_t pushCount = 0;
  int64_t micN = 0;
  int64_t sysAvail = 0;
  float micRms = 0.0f;
  float sysRms = 0.0f;
  int64_t clipped = 0;
  float maxAbsMixed = 0.0f;
  int64_t sysQueue = 0;
  double sysDepth = 0.0;  // smoothed, as the correction sees it
  double ppm = 0.0;
  bool systemPaced = false;
  std::optional<EchoStats> echo;
};

// The PCM bytes of one push. thread_local: endCapture mixes on the command worker once
// the sources have stopped.
std::vector<uint8_t>& pcmScratch(size_t samples) {
  thread_local std::vector<uint8_t> bytes;
  // Two bytes per sample; the buffer is shared by the whole thread, so a later call overwrites
  // what an earlier caller got.
  bytes.resize(2 * samples);
  return bytes;
}

int channelCount(bool tracks) {
  return tracks ? 2 : 1;
}

bool debugLineDue(int64_t pushCount) {
  // The count is raised before it gets here, so blocks 1 to 5 have a line, then 50, 100 and so on.
  return pushCount < 6 || pushCount % 50 == 0;
}

void logMixStats(const MixStats& s) {
  log("debug",
      "mix#" + std::to_string(s.pushCount) + " micN=" + std::to_string(s.micN) +
          " sysAvail=" + std::to_string(s.sysAvail) + " micRms=" + formatFixed(s.micRms, 4) +
          " sysRms=" + formatFixed(s.sysRms, 4) + " clipped=" + std::to_string(s.clipped) +
          " maxAbsMixed=" + formatFixed(s.maxAbsMixed, 4) +
          " sysQueue=" + std::to_string(s.sysQueue) + " sysDepth=" + formatFixed(s.sysDepth, 1) +
          " sysPpm=" + formatFixed(s.ppm, 1) + " pace=" + (s.systemPaced ? "system" : "mic") +
          (s.echo ? " echoDelayMs=" + std::to_string(s.echo->delayMs) +
                        " echoErleDb=" + std::to_string(s.echo->erleDb)
                  : std::string()));
}

void logChange(MixTimeline::Change change) {
  if (change == MixTimeline::Change::micStalled) {
    log("warn",
        "mic_stalled: no audio for " + std::to_string(MixTimeline::kStallTime.count()) + " ms");
  } else if (change == MixTimeline::Change::micResumed) {
    log("status", "mic_resumed");
  }
}

float rms(double sumSq, int64_t count) {
  // The guard keeps a block without system audio (a = 0) from dividing by zero.
  return count > 0 ? static_cast<float>(std::sqrt(sumSq / static_cast<double>(count))) : 0.0f;
}

void closeWriter(const std::shared_ptr<WavWriter>& writer) {
  if (writer) writer->close();
}

}  // namespace

// What one push hands to its outputs once it is mixed.
struct AudioMixer::Emission {
  // Points into the thread's scratch buffer, so the emission must be written before the same
  // thread mixes again.
  std::vector<uint8_t>* pcm = nullptr;  // set when a block was mixed
  std::string levels;
  MixTimeline::Change change = MixTimeline::Change::none;
  bool due = false;  // a block or a change to write
  std::shared_ptr<WavWriter> writer;
  MixStats stats;
  int64_t lost = 0;     // system audio
  int64_t micLost = 0;  // microphone audio for a span already written
};

AudioMixer::AudioMixer(PcmSink& pcm, LineWriter levels, DropReporter& drops, Clock clock)
    : pcm_(pcm),
      levels_(std::move(levels)),
      drops_(drops),
      clock_(std::move(clock)),
      levelWindow_(static_cast<int64_t>(TARGET_SAMPLE_RATE)) {}

// Mixes n frames, of which a have system audio from the queue's front. With n = 320, one mix takes
// 640 bytes and two tracks take 1280.
void AudioMixer::mix(Emission& out, const float* mic, int64_t n, int64_t a, Time now) {
  const bool tracks = tracks_.load(std::memory_order_relaxed);
  std::vector<uint8_t>& pcm = pcmScratch(static_cast<size_t>(n * channelCount(tracks)));
  const MixSums sums = tracks ? putTracks(mic, n, a, pcm.data())
                              : mixBlock(mic, n, timeline_.queue().front(), a, pcm.data());
  out.pcm = &pcm;
  out.levels = levelWindow_.add(sums, n, a);
  // Only now may the queue let go of the a samples: the mixing above reads them in place through
  // front(). The depth and correction below therefore describe the queue after this block.
  timeline_.consumed(a, now);
  const SystemQueue& queue = timeline_.queue();
  // Published for systemRateCorrectionPpm, so the next system block is resampled with the
  // correction this one led to.
  correctionPpm_.store(queue.correctionPpm(), std::memory_order_relaxed);
  out.stats = {.pushCount = ++pushCount_,
               .micN = n,
               .sysAvail = a,
               .micRms = rms(sums.micSq, n),
               .sysRms = rms(sums.sysSq, a),
               .clipped = sums.clipped,
               .maxAbsMixed = sums.maxAbs,
               .sysQueue = queue.depth(),
               .sysDepth = queue.smoothedDepth(),
               .ppm = queue.correctionPpm(),
               .systemPaced = mic == nullptr,
               .echo = std::nullopt};
}

MixSums AudioMixer::putTracks(const float* mic, int64_t n, int64_t a, uint8_t* pcm) {
  const float* sys = timeline_.queue().front();
  // Microphone-only mode has no system audio to keep in time with.
  if (micOnly_.load(std::memory_order_relaxed)) return trackBlock(mic, n, sys, a, pcm);
  // Only a real microphone block sets the delay, once per capture; system-paced blocks before it
  // run through the default size. For n = 320 the delay is the queue's target plus 80 samples.
  if (mic != nullptr && !micTrackSized_) {
    micTrackDelay_.reset(trackDelayFor(n));
    micTrackSized_ = true;
  }
  thread_local SampleBlock delayed;
  delayed.resize(static_cast<size_t>(n));
  // Runs for system-paced blocks too, where mic is null, so the delay line advances with each
  // frame of the stream.
  micTrackDelay_.process(mic, delayed.size(), delayed.data());
  MixSums sums = trackBlock(delayed.data(), n, sys, a, pcm);
  // The levels line tells of the microphone as it comes, as it does for the mix.
  sums.micSq = mic != nullptr ? sumOfSquares(mic, n) : 0.0;
  return sums;
}

// Writes a stall or resume line ahead of the audio it concerns. Losses and clipping are counted
// even when nothing is due, since a push can drop audio without mixing any.
void AudioMixer::emit(Emission& out, const SampleBlock* micBlock) {
  if (out.due) {
    logChange(out.change);
    if (!out.levels.empty()) levels_(out.levels);
    if (micBlock && out.writer) out.writer->append(*micBlock);
    if (out.pcm) pcm_.write(out.pcm->data(), out.pcm->size());
  }
  if (out.pcm && VERBOSE_AUDIO && debugLineDue(out.stats.pushCount)) {
    // Fetched here rather than in mix, so the canceller is asked only for blocks that get a debug
    // line.
    if (echoCancel_.load()) out.stats.echo = echo_->stats();
    logMixStats(out.stats);
  }
  // Called with zero as well: that is how clipping held back earlier gets told once the interval
  // has passed.
  noteClipped(out.stats.clipped, false);
  drops_.add(DropSource::system, out.lost);
  drops_.add(DropSource::mic, out.micLost);
  drops_.reportDue();
}

void AudioMixer::noteClipped(int64_t samples, bool flush) {
  clipPending_ += samples;
  if (clipPending_ == 0) return;
  const Time now = clock_();
  // A default clipToldAt_ means nothing was told yet, so the first clipping is written at once. If
  // 5 samples clip at 0 s and 3 more at 0.4 s, the 3 wait for the first call at 1 s or later.
  if (!flush && clipToldAt_ != Time{} && now - clipToldAt_ < kClipReportInterval) return;
  log("warn", "audio_clipped samples=" + std::to_string(clipPending_));
  clipPending_ = 0;
  clipToldAt_ = now;
}

void AudioMixer::setEchoCancel(bool on, bool samePath) {
  // A fresh canceller primes itself on silence: milliseconds that neither the tool's start
  // nor a START spend while it is off.
  if (on && echo_) samePath ? echo_->restart() : echo_->reset();
  if (on && !echo_) echo_ = std::make_unique<EchoCanceller>();
  // Stored last, so whoever reads true finds echo_ already built. Switching off keeps the
  // canceller for a later capture.
  echoCancel_.store(on);
}

void AudioMixer::pushMic(const SampleBlock& block, std::optional<Time> at) {
  if (block.empty()) return;
  const auto n = static_cast<int64_t>(block.size());
  // The mix and the levels hear the cleaned microphone; mic.wav keeps what the device heard.
  const float* mic = block.data();
  if (echoCancel_.load()) {
    // Being thread_local, the buffer outlives this branch, and mic may go on pointing into it.
    thread_local SampleBlock cleaned;
    cleaned.resize(block.size());
    echo_->process(block.data(), block.size(), cleaned.data());
    mic = cleaned.data();
  }
  // Must precede onMic, so the plan for this block already knows of a start or stop.
  takeNews();
  Emission out;
  const Time now = at ? *at : clock_();
  out.writer = micWriter_;
  const MixTimeline::MicPlan plan = timeline_.onMic(n, now);
  out.change = plan.change;
  out.lost = plan.take.inserted + plan.take.cut;
  out.micLost = plan.skip;
  // The first plan.skip frames cover a span already written. With n = 320 and skip = 100, the mix
  // gets 220 frames starting at mic + 100; with skip = 320 nothing is mixed.
  if (plan.skip < n) mix(out, mic + plan.skip, n - plan.skip, plan.take.count, now);
  // Set even when the whole block was skipped, because mic.wav still gets the full raw block.
  out.due = true;
  if (micOnly_.load(std::memory_order_relaxed)) noteMicOnlyBlock(n);
  emit(out, &block);
}

void AudioMixer::noteMicOnlyBlock(int64_t n) {
  micOnlyBlock_.store(n, std::memory_order_relaxed);
  micSeenAt_.store(clock_().time_since_epoch().count(), std::memory_order_relaxed);
  // A plain look first, so ordinary blocks never take the lock.
  if (!micStallTold_.load()) return;
  MutexLock guard(stallLineLock_);
  // Asked again under the lock: the exchange lets one resumed line answer one stalled line, and
  // the lock keeps it from overtaking that line.
  if (micStallTold_.exchange(false)) logChange(MixTimeline::Change::micResumed);
}

void AudioMixer::checkMic() {
  const auto seen = micSeenAt_.load(std::memory_order_relaxed);
  // A zero time means the microphone has not started in this capture, so there is no silence to
  // measure.
  if (!micOnly_.load() || seen == 0 || micStallOver_.load()) return;
  const Time::duration silent = clock_().time_since_epoch() - Time::duration(seen);
  if (silent < MixTimeline::stallTimeFor(micOnlyBlock_.load(std::memory_order_relaxed))) return;
  MutexLock guard(stallLineLock_);
  // The exchange returns the earlier value, so a stall is told once however often the watch calls.
  if (!micStallTold_.exchange(true)) logChange(MixTimeline::Change::micStalled);
}

void AudioMixer::pushSystem(const SampleBlock& block, std::optional<Time> at,
                            const SampleBlock* reference) {
  if (block.empty()) return;
  if (systemOnly_.load()) {
    writeSystemOnly(block);
    return;
  }
  // The reference is fed before the microphone-only return below, since that mode needs it too.
  if (echoCancel_.load()) {
    const SampleBlock& heard = reference ? *reference : block;
    echo_->feedReference(heard.data(), heard.size());
  }
  // Microphone-only mode hears system audio only as the canceller's reference.
  if (micOnly_.load(std::memory_order_relaxed)) {
    if (sysWriter_) sysWriter_->append(block);
    drops_.reportDue();
    return;
  }
  takeNews();
  Emission out;
  const Time now = at ? *at : clock_();
  const auto plan = timeline_.onSystem(block.data(), static_cast<int64_t>(block.size()), now);
  out.change = plan.change;
  out.lost = plan.cut;
  // The microphone is silence here, and n equals a because each paced frame has system audio from
  // the queue.
  if (plan.paced > 0) mix(out, nullptr, plan.paced, plan.paced, now);
  // A block that was merely queued has nothing to write; emit then only settles the counts.
  out.due = out.pcm != nullptr || out.change != MixTimeline::Change::none;
  emit(out, nullptr);
  if (sysWriter_) sysWriter_->append(block);
}

void AudioMixer::writeSystemOnly(const SampleBlock& block) {
  const auto n = static_cast<int64_t>(block.size());
  std::vector<uint8_t>& pcm = pcmScratch(0);
  if (tracks_.load(std::memory_order_relaxed)) {
    // Two channels of two bytes: 320 samples make 1280 bytes, the first track silent.
    pcm.resize(static_cast<size_t>(4 * n));
    trackBlock(nullptr, n, block.data(), n, pcm.data());
  } else {
    pcm.clear();
    appendInt16LittleEndian(block.data(), block.size(), pcm);
  }
  pcm_.write(pcm.data(), pcm.size());
  if (sysWriter_) sysWriter_->append(block);
  drops_.reportDue();
}

void AudioMixer::micStarted() {
  const auto now = clock_().time_since_epoch().count();
  micStartedAt_.store(now, std::memory_order_relaxed);
  // The release store comes after the start time, so takeNews, which reads the news with acquire,
  // also sees that time.
  micNews_.store(MicNews::started, std::memory_order_release);
  if (!micOnly_.load()) return;
  // Counting from the start lets the watch find a microphone that never delivers a block. It is
  // set before the watch exists.
  micSeenAt_.store(now, std::memory_order_relaxed);
  // A quarter of the stall time late at most.
  stallWatch_ = std::make_unique<PeriodicTask>("mivex-stall", MixTimeline::kStallTime / 4,
                                               [this] { checkMic(); });
}

void AudioMixer::micUnavailable() {
  // Replaces a started that no block has taken up yet; only the latest word counts.
  micNews_.store(MicNews::unavailable, std::memory_order_release);
}

void AudioMixer::beginStop() {
  // The watch goes first, so the silence of a stopping microphone is not told as a stall.
  stallWatch_.reset();
  micStallOver_.store(true);
  stopNews_.store(true, std::memory_order_release);
}

// The microphone's news comes first: the controller says it before any stop.
void AudioMixer::takeNews() {
  // The exchange empties the slot, so each piece of news reaches the timeline once.
  switch (micNews_.exchange(MicNews::none, std::memory_order_acq_rel)) {
    case MicNews::started: {
      const Time::duration since(micStartedAt_.load(std::memory_order_relaxed));
      timeline_.micStarted(Time(since));
      break;
    }
    case MicNews::unavailable:
      timeline_.micUnavailable();
      break;
    case MicNews::none:
      break;
  }
  if (stopNews_.exchange(false, std::memory_order_acq_rel)) timeline_.stopping();
}

void AudioMixer::endCapture() {
  // No block may have come since beginStop, so its stop is taken up here before the timeline
  // finishes.
  takeNews();
  Emission out;
  const int64_t rest = timeline_.finish();
  if (rest > 0) {
    mix(out, nullptr, rest, rest, clock_());
    out.due = true;
  }
  // Runs even when nothing was left to mix, so that pending drop counts can still be reported.
  emit(out, nullptr);
  noteClipped(0, true);  // this capture's clipping is told before it ends
}

std::optional<RecordingPaths> AudioMixer::startRecording(const std::string& dir) {
  int err = 0;
  auto opened = RecordDirectory::open(dir, &err);
  if (!opened) {
    WavWriter::warnOpenFailed(dir + "/mic.wav", err);
    return std::nullopt;
  }
  return startRecording(std::move(opened));
}

std::optional<RecordingPaths> AudioMixer::startRecording(std::shared_ptr<const RecordDirectory> dir,
                                                         bool numbered) {
  // Writers from an overlapping START are finished first: the new ones may replace the
  // very same names.
  stopRecording();
  std::string micName = "mic.wav";
  std::string sysName = "system.wav";
  if (numbered) {
    // Both files share one number above the highest of either kind: with mic-3.wav and
    // system-1.wav present, the new pair gets 4.
    const std::string n = std::to_string(dir->highestNumber({"mic", "system"}) + 1);
    micName = "mic-" + n + ".wav";
    sysName = "system-" + n + ".wav";
  }
  RecordingPaths paths{dir->pathOf(micName), dir->pathOf(sysName)};
  const auto rate = static_cast<uint32_t>(TARGET_SAMPLE_RATE);
  // One thread writes both files.
  auto thread = std::make_shared<WavWriterThread>();
  auto mic = WavWriter::create(dir, micName, rate, WavWriter::kMaxDataBytes, thread);
  if (!mic) return std::nullopt;
  auto sys = WavWriter::create(dir, sysName, rate, WavWriter::kMaxDataBytes, thread);
  if (!sys) return std::nullopt;
  // The members are set only once both files are open, so a failure leaves no recording half
  // started.
  micWriter_ = std::move(mic);
  sysWriter_ = std::move(sys);
  return paths;
}

void AudioMixer::stopRecording() {
  // The exchange clears the member before closing, so a second call finds null and does nothing.
  closeWriter(std::exchange(micWriter_, nullptr));
  closeWriter(std::exchange(sysWriter_, nullptr));
}

// Has to run before micStarted, whose news and start time it would otherwise wipe.
void AudioMixer::clearQueues() {
  micNews_.store(MicNews::none);
  stopNews_.store(false);
  micSeenAt_.store(0);
  micOnlyBlock_.store(MixTimeline::kDefaultMicBlock);
  micStallTold_.store(false);
  micStallOver_.store(false);
  timeline_.start();
  micTrackDelay_.reset(trackDelayFor(MixTimeline::kDefaultMicBlock));
  // Lets the new capture's first microphone block size the delay again.
  micTrackSized_ = false;
  clipPending_ = 0;
  clipToldAt_ = {};
  correctionPpm_.store(0.0, std::memory_order_relaxed);
}

}  // namespace mivex
