#include "core/echo_canceller.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <cmath>

namespace mivex {
namespace {

constexpr size_t kSamplesPerMs = EchoCanceller::kSampleRate / 1000;
// The part of the delay left to the library's filter, which covers about 120 ms.
constexpr size_t kMarginSamples = 50 * kSamplesPerMs;
// While what is left of the delay stays within this, the filter covers it and the
// wait stays: each move makes the canceller start anew.
constexpr size_t kLeftMinSamples = 10 * kSamplesPerMs;
constexpr size_t kLeftMaxSamples = 130 * kSamplesPerMs;
// More reference than this ahead of the microphone (a stalled microphone, clock
// drift) is dropped back to the wait.
constexpr size_t kSlackSamples = 200 * kSamplesPerMs;
constexpr size_t kMaxReferenceSamples = EchoCanceller::kSampleRate;
constexpr size_t kEstimateEveryFrames = 25;
// A canceller whose first half second already holds echo settles at a far smaller
// suppression; one that starts on silence does not.
constexpr int kWarmUpFrames = 50;

// Only the echo canceller runs: gain control, noise suppression and the high-pass
// filter are off (the default), so a microphone without echo passes unchanged.
// The extended filter covers a long room response; delay-agnostic mode tracks
// what is left of the delay after the reference's wait.
std::unique_ptr<webrtc::AudioProcessing> makeProcessing() {
  webrtc::Config config;
  config.Set<webrtc::ExtendedFilter>(new webrtc::ExtendedFilter(true));
  config.Set<webrtc::DelayAgnostic>(new webrtc::DelayAgnostic(true));
  config.Set<webrtc::ExperimentalAgc>(new webrtc::ExperimentalAgc(false));
  std::unique_ptr<webrtc::AudioProcessing> apm(webrtc::AudioProcessing::Create(config));
  webrtc::EchoCancellation* aec = apm->echo_cancellation();
  aec->enable_drift_compensation(false);
  aec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
  aec->enable_metrics(true);
  aec->Enable(true);
  float silence[EchoCanceller::kFrameSamples] = {};
  float* channels[] = {silence};
  const webrtc::StreamConfig mono(EchoCanceller::kSampleRate, 1);
  for (int i = 0; i < kWarmUpFrames; ++i) {
    apm->ProcessReverseStream(channels, mono, mono, channels);
    apm->set_stream_delay_ms(0);
    apm->ProcessStream(channels, mono, mono, channels);
  }
  return apm;
}

const webrtc::StreamConfig& monoStream() {
  static const webrtc::StreamConfig config(EchoCanceller::kSampleRate, 1);
  return config;
}

// A canceller state poisoned by a non-finite sample stays so: it is started anew.
bool allFinite(const float* frame) {
  return std::all_of(frame, frame + EchoCanceller::kFrameSamples,
                     [](float v) { return std::isfinite(v); });
}

void dropFront(std::deque<float>& queue, size_t count) {
  queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace

EchoCanceller::EchoCanceller() {
  MutexLock guard(lock_);
  resetLocked();
}

EchoCanceller::~EchoCanceller() = default;

void EchoCanceller::reset() {
  MutexLock guard(lock_);
  resetLocked();
}

void EchoCanceller::resetLocked() {
  apm_ = makeProcessing();
  reference_.clear();
  referenceWait_ = 0;
  refilling_ = true;
  streamEnd_ = 0;
  late_ = hold_ = 0;
  pending_.clear();
  micFrame_.clear();
  cleaned_.clear();
  delay_.reset();
  framesSinceEstimate_ = 0;
  delayMs_ = -1;
  restarts_ = 0;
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
    late_ = hold_ = 0;
    pending_.clear();
  }
  if (refilling_ || hold_ > 0) {
    // Nothing is played that could echo, or the wait grew: silence, the reference stays.
    hold_ -= std::min(hold_, kFrameSamples);
    std::fill_n(frame, kFrameSamples, 0.0f);
    return;
  }
  const size_t have = std::min(kFrameSamples, reference_.size());
  std::copy_n(reference_.begin(), have, frame);
  std::fill(frame + have, frame + kFrameSamples, 0.0f);
  dropFront(reference_, have);
  const size_t missing = kFrameSamples - have;
  if (referenceWait_ + missing <= longestWait()) {
    // Late by less than the echo takes: the reference waits that much longer from now
    // on, a lead that covers the next delay as long.
    referenceWait_ += missing;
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
  if (!lag) return;
  const size_t total = *lag * kFrameSamples;
  delayMs_ = static_cast<int>(total / kSamplesPerMs);
  const size_t wait = total > kMarginSamples ? total - kMarginSamples : 0;
  const bool covered =
      total >= referenceWait_ + kLeftMinSamples && total <= referenceWait_ + kLeftMaxSamples;
  if (wait == referenceWait_ || covered) return;
  // Each move keeps the frame that arrives with the microphone where it was, so the
  // pairs the estimate is made of stay in step.
  if (wait < referenceWait_) {
    size_t shorter = referenceWait_ - wait;
    const size_t unheld = std::min(hold_, shorter);
    hold_ -= unheld;
    shorter -= unheld;
    const size_t drop = std::min(shorter, reference_.size());
    dropFront(reference_, drop);
    late_ += shorter - drop;
  } else if (!refilling_) {  // a refill waits for the whole wait anyway
    hold_ += wait - referenceWait_;
  }
  referenceWait_ = wait;
}

void EchoCanceller::process(const float* in, size_t count, float* out) {
  MutexLock guard(lock_);
  for (size_t done = 0; done < count;) {
    size_t take = std::min(count - done, kFrameSamples - micFrame_.size());
    micFrame_.insert(micFrame_.end(), in + done, in + done + take);
    done += take;
    if (micFrame_.size() == kFrameSamples) processFrame();
  }
  if (cleaned_.size() < count) {
    // A block that ends within a frame: the output lags by that much more from now
    // on (never by more than a frame), with silence where the lag grew.
    cleaned_.insert(cleaned_.begin(), count - cleaned_.size(), 0.0f);
  }
  std::copy_n(cleaned_.begin(), count, out);
  dropFront(cleaned_, count);
}

void EchoCanceller::processFrame() {
  // The delay is measured against the reference as it arrives, not as it waits:
  // an echo path that became shorter than the wait shows too. The frame arriving now
  // is the one the wait ahead of what the canceller takes; one that is late is paired
  // when it comes. While nothing has been taken yet, it is the newest.
  if (refilling_) {
    if (reference_.size() >= kFrameSamples) {
      float arriving[kFrameSamples];
      std::copy_n(reference_.end() - kFrameSamples, kFrameSamples, arriving);
      delay_.add(arriving, micFrame_.data(), kFrameSamples);
    }
  } else {
    PendingFrame pending;
    pending.at = frontPosition() + referenceWait_ - hold_;
    std::copy_n(micFrame_.begin(), kFrameSamples, pending.mic.begin());
    pending_.push_back(pending);
    if (pending_.size() > kSlackSamples / kFrameSamples) pending_.pop_front();
    pairArrived();
  }
  float reference[kFrameSamples];
  takeReference(reference);
  float* channels[] = {reference};
  apm_->ProcessReverseStream(channels, monoStream(), monoStream(), channels);
  float cleaned[kFrameSamples];
  channels[0] = micFrame_.data();
  float* outChannels[] = {cleaned};
  // Delay-agnostic mode ignores the value, but the call is required before each frame.
  apm_->set_stream_delay_ms(0);
  apm_->ProcessStream(channels, monoStream(), monoStream(), outChannels);
  if (allFinite(cleaned)) {
    cleaned_.insert(cleaned_.end(), cleaned, cleaned + kFrameSamples);
  } else {
    // The library's filters cannot be trusted after this: the raw frame goes out.
    cleaned_.insert(cleaned_.end(), micFrame_.begin(), micFrame_.end());
    apm_ = makeProcessing();
    ++restarts_;
  }
  micFrame_.clear();
  followDelay();
}

EchoStats EchoCanceller::stats() {
  MutexLock guard(lock_);
  EchoStats stats;
  stats.delayMs = delayMs_;
  stats.restarts = restarts_;
  webrtc::EchoCancellation::Metrics metrics;
  if (apm_->echo_cancellation()->GetMetrics(&metrics) == webrtc::AudioProcessing::kNoError) {
    const int erle = metrics.echo_return_loss_enhancement.instant;
    // The library marks a second without enough echo to measure by extreme values.
    if (erle > -100 && erle < 200) stats.erleDb = erle;
  }
  return stats;
}

}  // namespace mivex
