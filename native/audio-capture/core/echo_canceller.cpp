#include "core/echo_canceller.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <span>

namespace mivex {
namespace {

constexpr size_t kSamplesPerMs = EchoCanceller::kSampleRate / 1000;
// The filter's span: the echo from the reference's wait on, with the room's
// reverberation after it.
constexpr size_t kPartitions = 20;
constexpr size_t kSpanSamples = kPartitions * EchoCanceller::kFrameSamples;
// The filter's response begins this much before the delay found, which may be a
// frame off.
constexpr size_t kMarginSamples = 30 * kSamplesPerMs;
// As far as the delay estimate reaches.
constexpr size_t kMaxOffsetFrames = EchoDelayEstimator::kMaxLagFrames;
// While what is left of the delay past the response's beginning stays within this,
// the filter covers it with enough of the reverberation after it, and its
// response stays where it begins.
constexpr size_t kLeftMinSamples = 10 * kSamplesPerMs;
constexpr size_t kLeftMaxSamples = kSpanSamples - 120 * kSamplesPerMs;
// More reference than this ahead of the microphone (a stalled microphone, clock
// drift) is dropped back to the wait.
constexpr size_t kSlackSamples = 200 * kSamplesPerMs;
constexpr size_t kMaxReferenceSamples = EchoCanceller::kSampleRate;
constexpr size_t kEstimateEveryFrames = 25;
constexpr size_t kFramesPerSecond = 100;
// A second's echo return loss counts when a quarter of it had a reference above
// about -60 dBFS.
constexpr size_t kEchoFramesPerSecond = 25;
constexpr double kActiveReferenceEnergy = 1e-6 * EchoCanceller::kFrameSamples;
// Once a delay is found, while the filter alone takes the echo down by 10 dB (over
// about half a second of frames with a reference), its response knows where the echo
// is better than the loudness envelopes do: a reverberant room smears those over tens
// of milliseconds, and a delay found there would move the response off the echo.
constexpr double kDeepShare = 0.1;
constexpr double kDepthSmoothing = 0.02;
// A fresh path counts as learnt once the filter alone takes the echo down by 30 dB:
// less, with nothing else to hear, still carries words to a recogniser. Until then the
// reference's loudness at the delay found gates the far end's first words, while the
// filter takes down 3 dB or more, for at most 3 s of reference after the delay is
// found (a room the filter cancels by less than 30 dB).
constexpr double kLearntShare = 0.001;
constexpr double kEchoingShare = 0.5;
constexpr size_t kMaxUnlearntFrames = 300;

// A canceller state poisoned by a non-finite sample stays so: it is started anew.
bool allFinite(const float* frame) {
  return std::all_of(frame, frame + EchoCanceller::kFrameSamples,
                     [](float v) { return std::isfinite(v); });
}

void dropFront(std::deque<float>& queue, size_t count) {
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

EchoCanceller::EchoCanceller() : filter_(kPartitions, kMaxOffsetFrames) {
  MutexLock guard(lock_);
  resetLocked();
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::reset() {
  MutexLock guard(lock_);
  resetLocked();
}

void EchoCanceller::resetLocked() {
  filter_.reset();
  gate_.reset();
  delay_.reset();
  referenceWait_ = 0;
  delayMs_ = -1;
  restartLocked();
}

void EchoCanceller::restart() {
  MutexLock guard(lock_);
  filter_.restart();
  // What the gate learnt belongs with the response, and comes back with it.
  keptGate_ = gate_;
  gate_.reset();
  delay_.restart();
  restartLocked();
}

void EchoCanceller::restartLocked() {
  reference_.clear();
  refilling_ = true;
  streamEnd_ = 0;
  late_ = 0;
  given_.clear();
  pending_.clear();
  micWaiting_.assign(kLagSamples, 0.0f);
  cleaned_.clear();
  framesSinceEstimate_ = 0;
  restarts_ = 0;
  echoIn_ = echoLeft_ = 0.0;
  echoFrames_ = framesThisSecond_ = 0;
  erleDb_ = -100;
  recentMic_ = recentLeft_ = 0.0;
  unlearntGate_.reset();
  learnt_ = false;
  unlearntFrames_ = 0;
}

void EchoCanceller::feedReference(const float* samples, size_t count) {
  MutexLock guard(lock_);
  streamEnd_ += count;
  reference_.insert(reference_.end(), samples, samples + count);
  pairArrived();
  // What comes after its microphone frame went without it has had its turn; a queue
  // with anything late in it held nothing before.
  const size_t overdue = std::min(late_, count);
  late_ -= overdue;
  dropFront(reference_, overdue);
  if (reference_.size() > kMaxReferenceSamples) {
    dropFront(reference_, reference_.size() - kMaxReferenceSamples);
  }
}

void EchoCanceller::takeReference(float* frame) {
  const size_t wanted = referenceWait_ + kFrameSamples;
  if (refilling_ && reference_.size() >= wanted) refilling_ = false;
  if (!refilling_ && reference_.size() > wanted + kSlackSamples) {
    dropFront(reference_, reference_.size() - wanted);
  }
  if (!refilling_ && reference_.size() < kFrameSamples && late_ + kFrameSamples > kSlackSamples) {
    // Late for longer than a loaded machine delivers: the reference stopped.
    refilling_ = true;
    late_ = 0;
    pending_.clear();
  }
  if (refilling_) {
    // Nothing is played that could echo: silence, the reference stays.
    std::fill_n(frame, kFrameSamples, 0.0f);
    given_.clear();
    return;
  }
  if (reference_.size() < kFrameSamples && referenceWait_ + kFrameSamples <= longestWait()) {
    // Late by less than the echo takes: the reference waits a frame longer from now on,
    // a lead that covers the next delay as long.
    waitAFrameLonger();
  }
  const size_t have = std::min(kFrameSamples, reference_.size());
  std::copy_n(reference_.begin(), have, frame);
  std::fill(frame + have, frame + kFrameSamples, 0.0f);
  dropFront(reference_, have);
  const size_t missing = kFrameSamples - have;
  if (missing > 0) {
    given_.clear();
  } else {
    std::copy_n(frame, kFrameSamples, given_.emplace_back().begin());
    if (given_.size() > 2) given_.pop_front();
  }
  if (referenceWait_ + missing <= longestWait()) {
    // Late by less than the echo takes, with no frame to give again: the reference
    // waits that much longer, and the echo comes that much sooner after the reference
    // the filter is given.
    referenceWait_ += missing;
    if (missing > 0) filter_.echoMoved(-static_cast<long>(missing));
  } else {
    // Later than its echo: what has not come is silence now and is dropped when it
    // comes, so the echo path the filter learnt stays where it was.
    late_ += missing;
  }
}

size_t EchoCanceller::longestWait() const {
  if (delayMs_ < 0) return kMarginSamples;
  const size_t total = static_cast<size_t>(delayMs_) * kSamplesPerMs;
  return total > kLeftMinSamples ? total - kLeftMinSamples : 0;
}

uint64_t EchoCanceller::frontPosition() const {
  return streamEnd_ - reference_.size() + late_;
}

void EchoCanceller::pairArrived() {
  while (!pending_.empty()) {
    const PendingFrame& next = pending_.front();
    const uint64_t front = streamEnd_ - reference_.size();
    if (next.at + kFrameSamples > streamEnd_) return;
    if (next.at >= front) {
      float arriving[kFrameSamples];
      std::copy_n(reference_.begin() + static_cast<std::ptrdiff_t>(next.at - front), kFrameSamples,
                  arriving);
      delay_.add(arriving, next.mic.data(), kFrameSamples);
    }
    pending_.pop_front();
  }
}

void EchoCanceller::followDelay() {
  if (++framesSinceEstimate_ < kEstimateEveryFrames) return;
  framesSinceEstimate_ = 0;
  std::optional<size_t> lag = delay_.lagFrames();
  if (!lag || (delayMs_ >= 0 && recentLeft_ < kDeepShare * recentMic_)) return;
  const size_t total = *lag * kFrameSamples;
  delayMs_ = static_cast<int>(total / kSamplesPerMs);
  if (total < referenceWait_ + kLeftMinSamples) {
    // The echo came sooner than the reference is held: it waits less. The frame that
    // arrives with the microphone stays where it was, so the pairs the estimate is
    // made of stay in step.
    const size_t wait = total > kMarginSamples ? total - kMarginSamples : 0;
    const size_t shorter = referenceWait_ - wait;
    const size_t drop = std::min(shorter, reference_.size());
    dropFront(reference_, drop);
    late_ += shorter - drop;
    referenceWait_ = wait;
    filter_.echoMoved(static_cast<long>(shorter));
  }
  // The rest of the delay is the filter's: its response begins a margin before it.
  const size_t left = total - referenceWait_;
  const size_t begins = filter_.offset() * kFrameSamples;
  if (left >= begins + kLeftMinSamples && left <= begins + kLeftMaxSamples) return;
  filter_.setOffset((left > kMarginSamples ? left - kMarginSamples : 0) / kFrameSamples);
}

// The frame the filter was given last comes again, and its history and response step
// back a frame: the reference waits a frame longer, with no seam in what the filter
// hears.
void EchoCanceller::waitAFrameLonger() {
  if (late_ > 0 || given_.size() < 2) return;
  filter_.stepBack(given_.front().data());
  reference_.insert(reference_.begin(), given_.back().begin(), given_.back().end());
  given_.pop_back();
  referenceWait_ += kFrameSamples;
}

void EchoCanceller::process(const float* in, size_t count, float* out) {
  MutexLock guard(lock_);
  micWaiting_.insert(micWaiting_.end(), in, in + count);
  while (micWaiting_.size() >= kLagSamples + kFrameSamples) processFrame();
  if (cleaned_.size() < count) {
    // A block that ends within a frame: the output lags by that much more from now
    // on (never by more than a frame), with silence where the lag grew.
    cleaned_.insert(cleaned_.begin(), count - cleaned_.size(), 0.0f);
  }
  std::copy_n(cleaned_.begin(), count, out);
  dropFront(cleaned_, count);
}

void EchoCanceller::processFrame() {
  float mic[kFrameSamples];
  std::copy_n(micWaiting_.begin(), kFrameSamples, mic);
  dropFront(micWaiting_, kFrameSamples);
  // The delay is measured against the reference as it arrives, not as it waits:
  // an echo path that became shorter than the wait shows too. The frame arriving now
  // is the one the wait ahead of what the canceller takes; one that is late is paired
  // when it comes. While nothing has been taken yet, it is the newest.
  if (refilling_) {
    if (reference_.size() >= kFrameSamples) {
      float arriving[kFrameSamples];
      std::copy_n(reference_.end() - kFrameSamples, kFrameSamples, arriving);
      delay_.add(arriving, mic, kFrameSamples);
    }
  } else {
    PendingFrame pending;
    pending.at = frontPosition() + referenceWait_;
    std::copy_n(mic, kFrameSamples, pending.mic.begin());
    pending_.push_back(pending);
    if (pending_.size() > kSlackSamples / kFrameSamples) pending_.pop_front();
    pairArrived();
  }
  float reference[kFrameSamples];
  takeReference(reference);
  float cleaned[kFrameSamples];
  float echo[kFrameSamples];
  filter_.process(reference, mic, cleaned, echo);
  const bool played = blockEnergy(reference) > kActiveReferenceEnergy;
  if (played) {
    recentMic_ += kDepthSmoothing * (blockEnergy(mic) - recentMic_);
    recentLeft_ += kDepthSmoothing * (blockEnergy(cleaned) - recentLeft_);
  }
  if (filter_.tookKept()) gate_ = keptGate_;
  gate_.process(cleaned, echo);
  if (played && recentLeft_ < kLearntShare * recentMic_) learnt_ = true;
  if (!learnt_) gateUnlearnt(played, mic, cleaned);
  if (allFinite(cleaned)) {
    cleaned_.insert(cleaned_.end(), cleaned, cleaned + kFrameSamples);
    measure(played, mic, cleaned);
  } else {
    // A filter fed a non-finite sample stays so: the raw frame goes out.
    cleaned_.insert(cleaned_.end(), mic, mic + kFrameSamples);
    filter_.reset();
    gate_.reset();
    unlearntGate_.reset();
    recentMic_ = recentLeft_ = 0.0;
    ++restarts_;
  }
  followDelay();
}

void EchoCanceller::gateUnlearnt(bool played, const float* mic, float* cleaned) {
  std::array<const std::complex<float>*, 4> about{};
  size_t count = 0;
  // Only while the filter takes something down: with no echo (headphones), or a near
  // end over it, a delay found by chance would gate the talker.
  const bool echoing = recentLeft_ < kEchoingShare * recentMic_;
  if (delayMs_ >= 0 && !refilling_ && echoing && unlearntFrames_ < kMaxUnlearntFrames) {
    // The echo now is of the reference the filter was given this many frames ago.
    const auto total = static_cast<size_t>(delayMs_) * kSamplesPerMs;
    const long age = static_cast<long>(total / kFrameSamples) -
                     static_cast<long>(referenceWait_ / kFrameSamples);
    for (long a = age - 1; a <= age + 2; ++a) {
      if (a >= 0 && static_cast<size_t>(a) < filter_.historyBlocks()) {
        about[count++] = filter_.referenceAt(static_cast<size_t>(a));
      }
    }
    if (played) ++unlearntFrames_;
  }
  unlearntGate_.process(mic, cleaned, std::span(about.data(), count));
}

void EchoCanceller::measure(bool played, const float* mic, const float* cleaned) {
  if (played) {
    echoIn_ += blockEnergy(mic);
    echoLeft_ += blockEnergy(cleaned);
    ++echoFrames_;
  }
  if (++framesThisSecond_ < kFramesPerSecond) return;
  erleDb_ =
      echoFrames_ >= kEchoFramesPerSecond && echoIn_ > 0.0
          ? static_cast<int>(std::lround(10.0 * std::log10(echoIn_ / std::max(echoLeft_, 1e-12))))
          : -100;
  echoIn_ = echoLeft_ = 0.0;
  echoFrames_ = framesThisSecond_ = 0;
}

EchoStats EchoCanceller::stats() {
  MutexLock guard(lock_);
  EchoStats stats;
  // Less the microphone's own wait, which the estimate includes.
  if (delayMs_ >= 0) {
    stats.delayMs = std::max(0, delayMs_ - static_cast<int>(kLagSamples / kSamplesPerMs));
  }
  stats.erleDb = erleDb_;
  stats.restarts = restarts_;
  return stats;
}

}  // namespace mivex
