#include "core/system_queue.h"

#include <algorithm>

namespace mivex {
namespace {

using Seconds = std::chrono::duration<double>;

// The correction loop: a depth error e in samples moves by 0.016 samples/s per ppm at
// 16 kHz, so e'' + 0.016 Kp e' + 0.016 Ki e = 0 once smoothed: these gains make it
// critically damped with a time constant of about 20 s, slow enough to ride out the
// fragment jitter without audible wobble, fast enough that a 900 ppm drift moves the
// lag by well under 20 ms before it is followed.
constexpr double kSmoothingSeconds = 4.0;
constexpr double kProportionalPpmPerSample = 4.0;
constexpr double kIntegralPpmPerSampleSecond = 0.08;
constexpr double kSlewPpmPerSecond = 100.0;

}  // namespace

void SystemQueue::clear() {
  std::vector<float>().swap(samples_);
  cap_ = kCapSamples;
  primed_ = learning_ = false;
  lastEvent_ = lastStep_ = Time{};
  depthIntegral_ = learnIntegral_ = learnSpan_ = 0.0;
  setPoint_ = smoothed_ = errorIntegral_ = ppm_ = 0.0;
}

void SystemQueue::advance(Time now) {
  if (lastEvent_ != Time{} && now > lastEvent_) {
    depthIntegral_ += static_cast<double>(depth()) * Seconds(now - lastEvent_).count();
  }
  lastEvent_ = now;
}

int64_t SystemQueue::push(const float* samples, int64_t count, Time now) {
  advance(now);
  samples_.insert(samples_.end(), samples, samples + count);
  const int64_t cut = std::max<int64_t>(0, depth() - cap_);
  if (cut > 0) samples_.erase(samples_.begin(), samples_.begin() + cut);
  return cut;
}

// The correction learnt so far (its integral) carries over: the clocks did not change.
void SystemQueue::prime() {
  primed_ = learning_ = true;
  smoothed_ = static_cast<double>(depth());
  depthIntegral_ = learnIntegral_ = learnSpan_ = 0.0;
  lastStep_ = lastEvent_;
}

SystemQueue::Take SystemQueue::takeForBlock(int64_t n, Time now) {
  advance(now);
  Take take;
  if (!primed_) {
    // The target stays queued beyond this block: that is the margin for a late fragment.
    if (depth() < kTargetSamples + n) return take;
    prime();
  }
  stepCorrection(now);
  if (!learning_ && smoothed_ > setPoint_ + static_cast<double>(kExcessSamples)) {
    take.cut = depth() - kTargetSamples;
    samples_.erase(samples_.begin(), samples_.begin() + take.cut);
    prime();
  }
  take.count = std::min(n, depth());
  if (take.count < n) {
    if (ppm_ >= kMaxCorrectionPpm) take.inserted = n - take.count;
    // Ran dry: wait for the target again rather than mixing every fragment as it trickles in.
    primed_ = false;
  }
  return take;
}

void SystemQueue::learn(double average, double span) {
  learnIntegral_ += average * span;
  learnSpan_ += span;
  if (learnSpan_ < Seconds(kLearnTime).count()) return;
  smoothed_ = learnIntegral_ / learnSpan_;
  // A burstier source keeps the depth it came with; a smoother one is brought up to the
  // target, which keeps it off empty under this machine's jitter.
  setPoint_ = std::max(smoothed_, static_cast<double>(kTargetSamples));
  learning_ = false;
}

void SystemQueue::stepCorrection(Time now) {
  const double span = Seconds(now - lastStep_).count();
  lastStep_ = now;
  if (span <= 0.0) return;
  const double average = depthIntegral_ / span;
  depthIntegral_ = 0.0;
  smoothed_ += std::min(1.0, span / kSmoothingSeconds) * (average - smoothed_);
  if (learning_) return learn(average, span);
  const double error = smoothed_ - setPoint_;
  // The integral alone may hold at most the full correction: no wind-up past it.
  const double integralLimit = kMaxCorrectionPpm / kIntegralPpmPerSampleSecond;
  errorIntegral_ = std::clamp(errorIntegral_ + error * span, -integralLimit, integralLimit);
  const double wanted = std::clamp(
      -(kProportionalPpmPerSample * error + kIntegralPpmPerSampleSecond * errorIntegral_),
      -kMaxCorrectionPpm, kMaxCorrectionPpm);
  const double step = kSlewPpmPerSecond * span;
  ppm_ += std::clamp(wanted - ppm_, -step, step);
}

int64_t SystemQueue::surplus(int64_t micBlock) {
  const int64_t keep = kTargetSamples + micBlock;
  if (!primed_ && depth() >= keep) prime();
  return primed_ ? std::max<int64_t>(0, depth() - keep) : 0;
}

void SystemQueue::trimForFirstBlock(int64_t n, Time now) {
  advance(now);
  const int64_t cut = std::max<int64_t>(0, depth() - kTargetSamples - n);
  samples_.erase(samples_.begin(), samples_.begin() + cut);
}

void SystemQueue::consume(int64_t count, Time now) {
  advance(now);
  samples_.erase(samples_.begin(), samples_.begin() + count);
}

}  // namespace mivex
