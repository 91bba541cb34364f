#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <vector>

#include "core/block_fft.h"

namespace mivex {

// Takes down, bin by bin, what the linear filter left of the echo: a bin's gain falls
// as far as its error is explained by the echo estimate times the share of it that
// is left (the leak, learnt from how the error's power follows the estimate's), to a
// floor that keeps it gentle. Bins where the near end dominates keep their level,
// and a block without an echo estimate passes exactly. Applied on the blocks' own
// spectra (two blocks, as the filter's), so it adds no delay. Not thread-safe.
class ResidualEchoGate {
 public:
  static constexpr size_t kBlock = kBlockSamples;

  ResidualEchoGate();
  // The block after the linear filter, in place, and the echo estimate it took away.
  void process(float* block, const float* echo);
  void reset();

 private:
  using BinPowers = std::array<float, kBlockFftBins>;
  void learnLeak(const BinPowers& errorPower, const BinPowers& echoPower);

  std::vector<float> previousBlock_;
  std::vector<float> previousEcho_;
  std::vector<float> errorPower_;  // smoothed, per bin
  std::vector<float> echoPower_;
  std::vector<float> meanError_;  // slow means, for the leak's covariance
  std::vector<float> meanEcho_;
  double covariance_ = 0.0;
  double variance_ = 0.0;
  float leak_ = 0.0f;
  std::vector<float> time_;
  std::vector<std::complex<float>> errorBins_;
  std::vector<std::complex<float>> echoBins_;
};

}  // namespace mivex
