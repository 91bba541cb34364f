#include "core/residual_echo_gate.h"

#include <algorithm>
#include <cmath>

#include "core/block_fft.h"

namespace mivex {
namespace {

using Complex = std::complex<float>;

// Per block: the powers a gain is made of follow within about 20 ms, the means that
// the leak's covariance is taken around within about 200 ms, the leak itself within
// about a second.
constexpr float kPowerSmoothing = 0.5f;
constexpr float kMeanSmoothing = 0.05f;
constexpr double kLeakSmoothing = 0.01;
// The residual taken as this many times its estimate, and never down by more than
// the floor (-20 dB): what is left of a far end is faint, a near end keeps its shape.
constexpr float kOverestimate = 2.0f;
constexpr float kFloorGain = 0.1f;
constexpr float kMaxLeak = 0.5f;

}  // namespace

ResidualEchoGate::ResidualEchoGate()
    : previousBlock_(kBlock),
      previousEcho_(kBlock),
      errorPower_(kBlockFftBins),
      echoPower_(kBlockFftBins),
      meanError_(kBlockFftBins),
      meanEcho_(kBlockFftBins),
      time_(kBlockFftSize),
      errorBins_(kBlockFftBins),
      echoBins_(kBlockFftBins) {}

void ResidualEchoGate::reset() {
  for (std::vector<float>* v :
       {&previousBlock_, &previousEcho_, &errorPower_, &echoPower_, &meanError_, &meanEcho_}) {
    std::fill(v->begin(), v->end(), 0.0f);
  }
  covariance_ = variance_ = 0.0;
  leak_ = 0.0f;
}

void ResidualEchoGate::process(float* block, const float* echo) {
  spectrumOfLastTwo(previousBlock_.data(), block, time_.data(), errorBins_.data());
  spectrumOfLastTwo(previousEcho_.data(), echo, time_.data(), echoBins_.data());

  BinPowers errorNow;
  BinPowers echoNow;
  for (size_t k = 0; k < kBlockFftBins; ++k) {
    errorNow[k] = std::norm(errorBins_[k]);
    echoNow[k] = std::norm(echoBins_[k]);
    errorPower_[k] += kPowerSmoothing * (errorNow[k] - errorPower_[k]);
    echoPower_[k] += kPowerSmoothing * (echoNow[k] - echoPower_[k]);
  }
  learnLeak(errorNow, echoNow);

  bool changed = false;
  for (size_t k = 0; k < kBlockFftBins; ++k) {
    const float residual = kOverestimate * leak_ * echoPower_[k];
    const float gain =
        errorPower_[k] > 0.0f ? std::max(kFloorGain, 1.0f - residual / errorPower_[k]) : 1.0f;
    if (gain < 1.0f) changed = true;
    errorBins_[k] *= gain;
  }
  if (!changed) return;
  newerBlockOf(errorBins_.data(), time_.data(), block);
}

void ResidualEchoGate::learnLeak(const BinPowers& errorPower, const BinPowers& echoPower) {
  // How the error's power moves with the estimate's: the near end moves on its own
  // and leaves the covariance alone.
  double covariance = 0.0;
  double variance = 0.0;
  for (size_t k = 0; k < kBlockFftBins; ++k) {
    meanError_[k] += kMeanSmoothing * (errorPower[k] - meanError_[k]);
    meanEcho_[k] += kMeanSmoothing * (echoPower[k] - meanEcho_[k]);
    const double e = errorPower[k] - meanError_[k];
    const double y = echoPower[k] - meanEcho_[k];
    covariance += e * y;
    variance += y * y;
  }
  covariance_ += kLeakSmoothing * (covariance - covariance_);
  variance_ += kLeakSmoothing * (variance - variance_);
  leak_ = variance_ > 0.0
              ? static_cast<float>(std::clamp(covariance_ / variance_, 0.0, double(kMaxLeak)))
              : 0.0f;
}

}  // namespace mivex
