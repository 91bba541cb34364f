#include "core/envelope_echo_gate.h"

#include <algorithm>
#include <cmath>

namespace mivex {
namespace {

// A band's echo taken as this many times its prediction, and never down by more than
// -20 dB: on top of the residual gate's, the first words go under what a recogniser
// picks up.
constexpr double kOverestimate = 2.0;
constexpr double kFloorGain = 0.1;
// The loss follows a smaller ratio within a few blocks, a larger one by 3 dB a second:
// a near end talks over the echo for seconds, and pauses.
constexpr double kLossFall = 0.5;
const double kLossRise = std::pow(10.0, 0.3 / 100.0);
// About -70 dBFS of reference in a band: nothing to tell the echo by.
constexpr double kSilentBand = 1e-4;

size_t bandOf(size_t bin) {
  return std::min(bin * EnvelopeEchoGate::kBands / kBlockFftBins, EnvelopeEchoGate::kBands - 1);
}

}  // namespace

EnvelopeEchoGate::EnvelopeEchoGate()
    : previousMic_(kBlock),
      previousBlock_(kBlock),
      time_(kBlockFftSize),
      micBins_(kBlockFftBins),
      blockBins_(kBlockFftBins) {}

void EnvelopeEchoGate::reset() {
  std::fill(previousMic_.begin(), previousMic_.end(), 0.0f);
  std::fill(previousBlock_.begin(), previousBlock_.end(), 0.0f);
  loss_.fill(0.0);
}

EnvelopeEchoGate::BandPowers EnvelopeEchoGate::spectrumOf(const float* block,
                                                          std::vector<float>& previous,
                                                          std::vector<std::complex<float>>& bins) {
  spectrumOfLastTwo(previous.data(), block, time_.data(), bins.data());
  BandPowers powers{};
  for (size_t k = 0; k < kBlockFftBins; ++k) powers[bandOf(k)] += std::norm(bins[k]);
  return powers;
}

void EnvelopeEchoGate::process(const float* mic, float* block,
                               std::span<const std::complex<float>* const> reference) {
  const BandPowers micPower = spectrumOf(mic, previousMic_, micBins_);
  const BandPowers left = spectrumOf(block, previousBlock_, blockBins_);
  if (reference.empty()) return;
  // The loudest of the spectra about the delay: it is found to a block, and a room
  // smears it.
  BandPowers played{};
  for (const std::complex<float>* spectrum : reference) {
    BandPowers powers{};
    for (size_t k = 0; k < kBlockFftBins; ++k) powers[bandOf(k)] += std::norm(spectrum[k]);
    for (size_t b = 0; b < kBands; ++b) played[b] = std::max(played[b], powers[b]);
  }
  learnLoss(micPower, played);
  std::array<float, kBands> gain;
  bool changed = false;
  for (size_t b = 0; b < kBands; ++b) {
    const double echo = kOverestimate * loss_[b] * played[b];
    gain[b] = played[b] < kSilentBand || left[b] <= 0.0
                  ? 1.0f
                  : static_cast<float>(std::clamp(1.0 - echo / left[b], kFloorGain, 1.0));
    changed = changed || gain[b] < 1.0f;
  }
  if (!changed) return;
  for (size_t k = 0; k < kBlockFftBins; ++k) blockBins_[k] *= gain[bandOf(k)];
  newerBlockOf(blockBins_.data(), time_.data(), block);
}

void EnvelopeEchoGate::learnLoss(const BandPowers& mic, const BandPowers& reference) {
  for (size_t b = 0; b < kBands; ++b) {
    if (reference[b] < kSilentBand) continue;
    const double ratio = mic[b] / reference[b];
    double& loss = loss_[b];
    if (loss == 0.0) {
      loss = ratio;
    } else if (ratio < loss) {
      loss += kLossFall * (ratio - loss);
    } else {
      loss *= kLossRise;
    }
  }
}

}  // namespace mivex
