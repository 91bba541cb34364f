#pragma once

#include <array>
#include <complex>
#include <cstddef>
#include <span>
#include <vector>

#include "core/block_fft.h"

namespace mivex {

// Takes down, band by band, what the reference's loudness about the echo's delay
// explains of the microphone: for a fresh echo path, whose far end's first words pass
// the linear filter while it learns. The room's loss per band is the least ratio of
// microphone to reference seen lately (a near end only adds to it, and is kept where
// it outweighs what that predicts); a band with no reference is left alone. Applied
// on the blocks' own spectra, as the residual gate, so it adds no delay. Not
// thread-safe.
class EnvelopeEchoGate {
 public:
  static constexpr size_t kBlock = kBlockSamples;
  static constexpr size_t kBands = 8;

  EnvelopeEchoGate();
  // mic: the block as it came; block: what the filters left of it, in place;
  // reference: the reference's spectra (kBlockFftBins each) about the echo's delay,
  // none while that is unknown.
  void process(const float* mic, float* block,
               std::span<const std::complex<float>* const> reference);
  void reset();

 private:
  using BandPowers = std::array<double, kBands>;
  // The power per band of the two blocks ending with block (previous holds the one before).
  BandPowers spectrumOf(const float* block, std::vector<float>& previous,
                        std::vector<std::complex<float>>& bins);
  void learnLoss(const BandPowers& mic, const BandPowers& reference);

  std::vector<float> previousMic_;
  std::vector<float> previousBlock_;
  std::array<double, kBands> loss_{};  // microphone over reference power; 0: unknown
  std::vector<float> time_;
  std::vector<std::complex<float>> micBins_;
  std::vector<std::complex<float>> blockBins_;
};

}  // namespace mivex
