#include "core/system_queue.h"

#include <algorithm>

namespace mivex {
namespace {

using Seconds = std::chrono::duration<double>;

// The correction loop: depth error e in samples moves by 0.016 samples/s per ppm at
// 16 kHz, so e'' + 0.016 Kp e' + 0.016 Ki e = 0; these gains give a critically damped
// loop with a time constant of about 7 s, slow enough to be inaudible and to ride out
// jitter, fast enough to settle a 300 ppm drift within a few seconds of depth.
constexpr double kSmoothingSeconds = 8.0;
constexpr double kProportionalPpmPerSample = 5.0;
constexpr double kIntegralPpmPerSampleSecond = 0.1;
constexpr double kSlewPpmPerSecond = 200.0;

}  // namespace

void SystemQueue::clear() {
  std::vector<float>().swap(samples_);
  primed_ = false;
  lastEvent_ = lastStep_ = Time{};
  depthIntegral_ = smoothed_ = errorIntegral_ = ppm_ = 0.0;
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
  const int64_t cut = std::max<int64_t>(0, depth() - kCapSamples);
  if (cut > 0) samples_.erase(samples_.begin(), samples_.begin() + cut);
  return cut;
}

void SystemQueue::prime() {
  primed_ = true;
  smoothed_ = static_cast<double>(depth());
  depthIntegral_ = 0.0;
  lastStep_ = lastEvent_;
}

SystemQueue::Take SystemQueue::takeForBlock(int64_t n, Time now) {
  advance(now);
  Take take;
  if (!primed_) {
    if (depth() < kTargetSamples) return take;
    prime();
  }
  stepCorrection(now);
  if (smoothed_ > static_cast<double>(kTargetSamples + kExcessSamples)) {
    take.cut = depth() - kTargetSamples;
    samples_.erase(samples_.begin(), samples_.begin() + take.cut);
    smoothed_ = static_cast<double>(kTargetSamples);
  }
  take.count = std::min(n, depth());
  take.inserted = n - take.count;
  // Ran dry: wait for the target again rather than mixing every fragment as it trickles in.
  if (take.inserted > 0) primed_ = false;
  return take;
}

void SystemQueue::stepCorrection(Time now) {
  const double span = lastStep_ == Time{} ? 0.0 : Seconds(now - lastStep_).count();
  lastStep_ = now;
  if (span <= 0.0) return;
  const double average = depthIntegral_ / span;
  depthIntegral_ = 0.0;
  smoothed_ += std::min(1.0, span / kSmoothingSeconds) * (average - smoothed_);
  const double error = smoothed_ - static_cast<double>(kTargetSamples);
  // The integral alone may hold at most the full correction: no wind-up past it.
  const double integralLimit = kMaxCorrectionPpm / kIntegralPpmPerSampleSecond;
  errorIntegral_ = std::clamp(errorIntegral_ + error * span, -integralLimit, integralLimit);
  const double wanted = std::clamp(
      -(kProportionalPpmPerSample * error + kIntegralPpmPerSampleSecond * errorIntegral_),
      -kMaxCorrectionPpm, kMaxCorrectionPpm);
  const double step = kSlewPpmPerSecond * span;
  ppm_ += std::clamp(wanted - ppm_, -step, step);
}

int64_t SystemQueue::surplus() {
  if (!primed_ && depth() >= kTargetSamples) prime();
  return primed_ ? std::max<int64_t>(0, depth() - kTargetSamples) : 0;
}

void SystemQueue::trimToTarget(Time now) {
  advance(now);
  const int64_t cut = std::max<int64_t>(0, depth() - kTargetSamples);
  samples_.erase(samples_.begin(), samples_.begin() + cut);
}

void SystemQueue::consume(int64_t count, Time now) {
  advance(now);
  samples_.erase(samples_.begin(), samples_.begin() + count);
}

}  // namespace mivex
