#include "core/partitioned_echo_filter.h"

#include "core/block_fft.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace mivex {
namespace {

using Complex = std::complex<float>;

// The background's step: a normalised LMS per bin, over the reference power of the
// filter's whole span, each partition's share of the step growing with its part of
// the response (proportionate: a room's response is mostly its first partitions).
constexpr float kStep = 1.0f;
constexpr double kProportion = 0.5;
// Keeps bins without reference energy from taking huge steps: about -70 dBFS.
constexpr float kRegularisation = 1e-7f * PartitionedEchoFilter::kFftSize;
// How quickly the error energies follow (per block: about a third of a second).
constexpr double kSmoothing = 0.03;
// The background is copied while it leaves this much less than the foreground (and
// than the microphone) for kBetterBlocks in a row.
constexpr double kCopyRatio = 0.5;
constexpr int kBetterBlocks = 3;
// Worse than the foreground by this: driven off (double talk), it starts again.
constexpr double kDivergedRatio = 2.0;
// The foreground adapts too, by the misfit it estimates per bin (the squared error of
// its response): it keeps tracking a drifting path, and in double talk hardly moves.
// The misfit grows by a share of the response each block, for paths that drift.
constexpr float kMisfitLeak = 1e-4f;
constexpr float kMisfitFloor = 1e-6f;
constexpr float kMisfitCeiling = 1.0f;
// Clocks apart (speakers and microphone, or a server's rate adaptation) make the
// echo drift against the reference: the background's response is turned by the
// drift found, so adaptation has only what is left to follow; the foreground takes
// it only where that leaves less echo, as any other background. Measured every kDriftBlocks: the
// drift per block follows by kDriftRateGain of how late the echo is, up to 300 ppm,
// and turns the response from 30 ppm on.
constexpr size_t kDriftBlocks = 25;
constexpr double kDriftRateGain = 0.1;
constexpr double kMinDrift = 30e-6 * PartitionedEchoFilter::kBlock;
// About -50 dBFS of echo estimate over the blocks measured.
// Blocks with more error than this share of the estimate are left out of the drift.
constexpr double kDriftErrorShare = 0.1;
constexpr double kMinSlopeEnergy = 1e-6 * kDriftBlocks * PartitionedEchoFilter::kBlock;
constexpr double kMaxDrift = 300e-6 * PartitionedEchoFilter::kBlock;
// A jump of the echo: the foreground had cancelled by 15 dB and then leaves more
// than half of the microphone within a few blocks. Lags of up to 20 ms either way
// are matched over the last 100 ms, and one that explains the microphone clearly,
// and twice as well as none, is taken.
constexpr double kJumpSmoothing = 0.3;
constexpr double kDeepShare = 0.03;
constexpr double kLostShare = 0.5;
constexpr size_t kJumpWindow = 1600;
constexpr long kMaxJump = 320;
constexpr double kClearJumpMatch = 0.5;
constexpr double kMatchEmphasis = 0.95;
// For 300 ms after the loss, every 50 ms.
constexpr size_t kJumpSearchBlocks = 30;
constexpr size_t kJumpSearchEvery = 5;
// After a restart the kept response is looked for over 1.5 s, every 50 ms, on the
// windows so far summed: found once four of them match it by 0.2 or more (an echo 10 dB
// under a talker gives about 0.3), clearly more than 2 ms away.
constexpr size_t kKeptSearchBlocks = 150;
constexpr size_t kKeptWindows = 4;
constexpr double kKeptMatch = 0.2;
constexpr double kKeptMargin = 1.25;
constexpr long kSameLag = 32;
// A move by a fraction of a sample interpolates the taps (and the lag match) through a
// windowed sinc of this many taps each side: new streams of a server that resamples
// pair the two by fractions too, and a response half a sample off leaves the echo
// only 10-15 dB down.
constexpr long kInterpolationTaps = 8;
// The peak between lags is looked for in steps of this much of a sample.
constexpr double kFractionStep = 1.0 / 64.0;
// A foreground that adds more than it takes is dropped.
constexpr double kWorseRatio = 1.2;

// The weight of a sample t away from the point interpolated at.
double interpolationWeight(double t) {
  if (std::abs(t) >= double(kInterpolationTaps)) return 0.0;
  constexpr double pi = std::numbers::pi;
  const double window = 0.5 + 0.5 * std::cos(pi * t / double(kInterpolationTaps));
  return t == 0.0 ? 1.0 : window * std::sin(pi * t) / (pi * t);
}

}  // namespace

PartitionedEchoFilter::PartitionedEchoFilter(size_t partitions, size_t maxOffset)
    : partitions_(partitions),
      maxOffset_(maxOffset),
      history_((partitions + maxOffset) * kBins),
      power_(kBins),
      shares_(partitions),
      misfit_(kBins, kMisfitCeiling),
      foreground_(partitions * kBins),
      background_(partitions * kBins),
      previous_(kBlock),
      recentMic_(kJumpWindow + 2 * kMaxJump),
      recentEcho_(kJumpWindow + 2 * kMaxJump),
      kept_(partitions * kBins),
      keptMisfit_(kBins),
      recentKept_(kJumpWindow + 2 * kMaxJump),
      keptSums_(2 * kMaxJump + 1),
      time_(kFftSize),
      response_(partitions * kBlock),
      jumpSums_(2 * kMaxJump + 1),
      emphasisedMic_(kJumpWindow + 2 * kMaxJump),
      emphasisedEstimates_(kJumpWindow + 2 * kMaxJump),
      bins_(kBins) {}

void PartitionedEchoFilter::reset() {
  std::fill(foreground_.begin(), foreground_.end(), Complex());
  std::fill(background_.begin(), background_.end(), Complex());
  std::fill(misfit_.begin(), misfit_.end(), kMisfitCeiling);
  constrainBackground_ = constrainForeground_ = offset_ = 0;
  drift_ = 0.0;
  restart();
  keptBlocks_ = kKeptSearchBlocks + 1;
}

void PartitionedEchoFilter::restart() {
  std::fill(history_.begin(), history_.end(), Complex());
  std::fill(power_.begin(), power_.end(), 0.0f);
  std::fill(previous_.begin(), previous_.end(), 0.0f);
  newest_ = 0;
  micEnergy_ = foregroundEnergy_ = backgroundEnergy_ = 0.0;
  betterBlocks_ = 0;
  blocksSinceTurn_ = 0;
  driftProduct_ = slopeEnergy_ = 0.0;
  std::fill(recentMic_.begin(), recentMic_.end(), 0.0f);
  std::fill(recentEcho_.begin(), recentEcho_.end(), 0.0f);
  recentMicEnergy_ = recentErrorEnergy_ = 0.0;
  lostBlocks_ = kJumpSearchBlocks + 1;
  lastEcho_[0] = 0.0f;
  // Kept where it began; the filters start afresh, as after a reset.
  kept_ = foreground_;
  keptOffset_ = offset_;
  keptMisfit_ = misfit_;
  offset_ = 0;
  std::fill(foreground_.begin(), foreground_.end(), Complex());
  std::fill(background_.begin(), background_.end(), Complex());
  std::fill(misfit_.begin(), misfit_.end(), kMisfitCeiling);
  std::fill(recentKept_.begin(), recentKept_.end(), 0.0f);
  keptSums_.clear();
  keptBlocks_ = 0;
  tookKept_ = false;
}

const Complex* PartitionedEchoFilter::history(size_t partition) const {
  return history(partition, offset_);
}

const Complex* PartitionedEchoFilter::history(size_t partition, size_t offset) const {
  const size_t slots = partitions_ + maxOffset_;
  return history_.data() + ((newest_ + offset + partition) % slots) * kBins;
}

void PartitionedEchoFilter::process(const float* reference, const float* mic, float* out,
                                    float* echo) {
  // The ring moves back one place: the oldest spectrum's slot takes the newest.
  const size_t slots = partitions_ + maxOffset_;
  newest_ = (newest_ + slots - 1) % slots;
  std::copy_n(previous_.begin(), kBlock, time_.begin());
  std::copy_n(reference, kBlock, time_.begin() + kBlock);
  std::copy_n(reference, kBlock, previous_.begin());
  Complex* latest = history_.data() + newest_ * kBins;
  forwardFft(time_.data(), latest);

  float foregroundEcho[kBlock];
  float backgroundEcho[kBlock];
  estimate(foreground_, offset_, foregroundEcho);
  estimate(background_, offset_, backgroundEcho);
  float backgroundError[kBlock];
  for (size_t i = 0; i < kBlock; ++i) {
    out[i] = mic[i] - foregroundEcho[i];
    echo[i] = foregroundEcho[i];
    backgroundError[i] = mic[i] - backgroundEcho[i];
  }
  remember(mic, foregroundEcho);
  if (keptBlocks_ <= kKeptSearchBlocks) followKept();
  adaptBackground(backgroundError);
  adaptForeground(out);
  compare(mic, out, backgroundError);
  measureDrift(backgroundEcho, backgroundError);
  if (++blocksSinceTurn_ == kDriftBlocks) followDrift();
}

void PartitionedEchoFilter::measureDrift(const float* echo, const float* error) {
  // An echo later than the estimate by d leaves an error of about -d times the
  // estimate's slope: the least-squares d over the blocks since the last turn. Blocks
  // whose error outweighs the estimate (the near end talks) would only add noise.
  const float before = lastEcho_[0];
  lastEcho_[0] = echo[kBlock - 1];
  if (blockEnergy(error) > kDriftErrorShare * blockEnergy(echo)) return;
  for (size_t i = 0; i < kBlock; ++i) {
    const float previous = i == 0 ? before : echo[i - 1];
    const float slope = i + 1 < kBlock ? 0.5f * (echo[i + 1] - previous) : echo[i] - previous;
    driftProduct_ += double(error[i]) * slope;
    slopeEnergy_ += double(slope) * slope;
  }
}

void PartitionedEchoFilter::followDrift() {
  // Turned only after blocks that showed the echo: in double talk or silence nothing
  // would correct a turn that went wrong. Drifts too small to tell from the noise of
  // the measurement are left to adaptation.
  if (slopeEnergy_ > kMinSlopeEnergy) {
    const double late = -driftProduct_ / slopeEnergy_;
    drift_ = std::clamp(drift_ + kDriftRateGain * late / kDriftBlocks, -kMaxDrift, kMaxDrift);
    if (std::abs(drift_) > kMinDrift) rotate(drift_ * kDriftBlocks);
  }
  driftProduct_ = slopeEnergy_ = 0.0;
  blocksSinceTurn_ = 0;
}

void PartitionedEchoFilter::rotate(double samples) {
  for (size_t k = 0; k < kBins; ++k) {
    const double phase = -2.0 * M_PI * double(k) * samples / double(kFftSize);
    const Complex turn(static_cast<float>(std::cos(phase)), static_cast<float>(std::sin(phase)));
    for (size_t p = 0; p < partitions_; ++p) {
      background_[p * kBins + k] *= turn;
    }
  }
}

void PartitionedEchoFilter::estimate(const Spectrum& weights, size_t offset, float* echo) {
  std::fill(bins_.begin(), bins_.end(), Complex());
  for (size_t p = 0; p < partitions_; ++p) {
    const Complex* x = history(p, offset);
    const Complex* w = weights.data() + p * kBins;
    for (size_t k = 0; k < kBins; ++k) bins_[k] += w[k] * x[k];
  }
  inverseFft(bins_.data(), time_.data());
  for (size_t i = 0; i < kBlock; ++i) echo[i] = time_[kBlock + i] / float(kFftSize);
}

void PartitionedEchoFilter::weigh(const Spectrum& weights) {
  double total = 0.0;
  for (size_t p = 0; p < partitions_; ++p) {
    const Complex* w = weights.data() + p * kBins;
    double sum = 0.0;
    for (size_t k = 0; k < kBins; ++k) sum += std::norm(w[k]);
    shares_[p] = static_cast<float>(std::sqrt(sum));
    total += shares_[p];
  }
  const auto uniform = static_cast<float>((1.0 - kProportion) / (2.0 * double(partitions_)));
  const auto share = static_cast<float>((1.0 + kProportion) / (2.0 * total + 1e-6));
  for (float& g : shares_) g = uniform + share * g;
  std::fill(power_.begin(), power_.end(), kRegularisation / float(partitions_));
  for (size_t p = 0; p < partitions_; ++p) {
    const Complex* x = history(p);
    for (size_t k = 0; k < kBins; ++k) power_[k] += shares_[p] * std::norm(x[k]);
  }
}

// The error's spectrum, of a block of zeros before it (overlap-save).
void PartitionedEchoFilter::errorSpectrum(const float* error) {
  std::fill_n(time_.begin(), kBlock, 0.0f);
  std::copy_n(error, kBlock, time_.begin() + kBlock);
  forwardFft(time_.data(), bins_.data());
}

void PartitionedEchoFilter::addGradient(Spectrum& weights, const float* shares) {
  for (size_t p = 0; p < partitions_; ++p) {
    const Complex* x = history(p);
    Complex* w = weights.data() + p * kBins;
    const float g = shares ? shares[p] : 1.0f;
    for (size_t k = 0; k < kBins; ++k) w[k] += g * std::conj(x[k]) * bins_[k];
  }
}

void PartitionedEchoFilter::adaptBackground(const float* error) {
  weigh(background_);
  errorSpectrum(error);
  for (size_t k = 0; k < kBins; ++k) bins_[k] *= kStep / power_[k];
  addGradient(background_, shares_.data());
  // The constraint on one partition per block, in turn: the responses' wrapped-around
  // halves grow far slower than that.
  constrain(background_.data() + constrainBackground_ * kBins);
  constrainBackground_ = (constrainBackground_ + 1) % partitions_;
}

void PartitionedEchoFilter::adaptForeground(const float* error) {
  errorSpectrum(error);
  const auto count = static_cast<float>(partitions_);
  for (size_t k = 0; k < kBins; ++k) {
    float reference = 0.0f;
    for (size_t p = 0; p < partitions_; ++p) reference += std::norm(history(p)[k]);
    float response = 0.0f;
    for (size_t p = 0; p < partitions_; ++p) response += std::norm(foreground_[p * kBins + k]);
    float& misfit = misfit_[k];
    // A step as large as the misfit's share of the error: near-end speech in the
    // error makes it small, an echo that the response does not explain yet large.
    const float step =
        reference > kRegularisation
            ? misfit / (0.5f * misfit * reference + count * std::norm(bins_[k]) + 1e-20f)
            : 0.0f;
    bins_[k] *= step;
    misfit -= 0.5f * step * reference * misfit;
    misfit = std::clamp(misfit + kMisfitLeak * response, kMisfitFloor, kMisfitCeiling);
  }
  addGradient(foreground_, nullptr);
  constrain(foreground_.data() + constrainForeground_ * kBins);
  constrainForeground_ = (constrainForeground_ + 1) % partitions_;
}

void PartitionedEchoFilter::constrain(Complex* partition) {
  inverseFft(partition, time_.data());
  for (size_t i = 0; i < kBlock; ++i) time_[i] /= float(kFftSize);
  std::fill(time_.begin() + kBlock, time_.end(), 0.0f);
  forwardFft(time_.data(), partition);
}

void PartitionedEchoFilter::compare(const float* mic, const float* foregroundError,
                                    const float* backgroundError) {
  micEnergy_ += kSmoothing * (blockEnergy(mic) - micEnergy_);
  foregroundEnergy_ += kSmoothing * (blockEnergy(foregroundError) - foregroundEnergy_);
  backgroundEnergy_ += kSmoothing * (blockEnergy(backgroundError) - backgroundEnergy_);
  const bool better = backgroundEnergy_ < kCopyRatio * foregroundEnergy_ &&
                      backgroundEnergy_ < kCopyRatio * micEnergy_;
  betterBlocks_ = better ? betterBlocks_ + 1 : 0;
  if (betterBlocks_ >= kBetterBlocks) {
    foreground_ = background_;
    foregroundEnergy_ = backgroundEnergy_;
    betterBlocks_ = 0;
  } else if (backgroundEnergy_ > kDivergedRatio * foregroundEnergy_ &&
             backgroundEnergy_ > kDivergedRatio * micEnergy_) {
    background_ = foreground_;
    backgroundEnergy_ = foregroundEnergy_;
  }
  followJump(mic, foregroundError);
  if (foregroundEnergy_ > kWorseRatio * micEnergy_) {
    // The echo path changed under it: better nothing than a wrong estimate.
    std::fill(foreground_.begin(), foreground_.end(), Complex());
    foregroundEnergy_ = micEnergy_;
  }
}

void PartitionedEchoFilter::remember(const float* mic, const float* echo) {
  pushBlock(recentMic_, mic);
  pushBlock(recentEcho_, echo);
}

void PartitionedEchoFilter::pushBlock(std::vector<float>& recent, const float* block) {
  std::copy(recent.begin() + kBlock, recent.end(), recent.begin());
  std::copy_n(block, kBlock, recent.end() - kBlock);
}

void PartitionedEchoFilter::followJump(const float* mic, const float* error) {
  // A server that resynchronises its loopback makes the echo jump by a few ms at
  // once: a response that cancelled deeply suddenly cancels nothing, and learning it
  // anew takes seconds. The microphone of the last blocks is matched against the
  // estimate at each lag instead; a clearly better lag moves the response there.
  recentMicEnergy_ += kJumpSmoothing * (blockEnergy(mic) - recentMicEnergy_);
  recentErrorEnergy_ += kJumpSmoothing * (blockEnergy(error) - recentErrorEnergy_);
  if (recentErrorEnergy_ < kDeepShare * recentMicEnergy_) lostBlocks_ = 0;
  if (lostBlocks_ > kJumpSearchBlocks) return;
  if (recentErrorEnergy_ < kLostShare * recentMicEnergy_) {
    if (lostBlocks_ > 0) lostBlocks_ = kJumpSearchBlocks + 1;  // it came back by itself
    return;
  }
  // Searched a few times as the window fills with what came after the jump.
  if (lostBlocks_++ % kJumpSearchEvery != 0) return;
  const long lag = jumpLag();
  if (lag == 0) return;
  lostBlocks_ = kJumpSearchBlocks + 1;
  delay(double(lag));
  background_ = foreground_;
  foregroundEnergy_ = backgroundEnergy_ = 0.0;
}

long PartitionedEchoFilter::jumpLag() {
  jumpSums_.clear();
  addLagSums(recentEcho_, jumpSums_);
  const LagMatch m = bestLag(jumpSums_);
  return m.match > kClearJumpMatch && m.match > 2.0 * std::max(m.atZero, 0.0) ? m.lag : 0;
}

void PartitionedEchoFilter::LagSums::clear() {
  std::fill(products.begin(), products.end(), 0.0);
  std::fill(powers.begin(), powers.end(), 0.0);
  micPower = 0.0;
  windows = 0;
}

void PartitionedEchoFilter::addLagSums(const std::vector<float>& estimates, LagSums& sums) {
  // Over kJumpWindow samples that end kMaxJump before the newest: the microphone
  // against the estimate lag samples earlier, which the buffer holds either way (with
  // the sample before each, for the emphasis).
  const long window = static_cast<long>(kJumpWindow) - 1;
  const long start = kMaxJump + 1;
  // Emphasised: speech's low notes match at many lags, its edges only at one.
  for (size_t n = 1; n < recentMic_.size(); ++n) {
    emphasisedMic_[n] = double(recentMic_[n]) - kMatchEmphasis * recentMic_[n - 1];
    emphasisedEstimates_[n] = double(estimates[n]) - kMatchEmphasis * estimates[n - 1];
  }
  for (long n = start; n < start + window; ++n) {
    sums.micPower += emphasisedMic_[size_t(n)] * emphasisedMic_[size_t(n)];
  }
  for (long lag = -kMaxJump; lag <= kMaxJump; ++lag) {
    double product = 0.0;
    double power = 0.0;
    for (long n = start; n < start + window; ++n) {
      const double y = emphasisedEstimates_[static_cast<size_t>(n - lag)];
      product += emphasisedMic_[static_cast<size_t>(n)] * y;
      power += y * y;
    }
    sums.products[static_cast<size_t>(lag + kMaxJump)] += product;
    sums.powers[static_cast<size_t>(lag + kMaxJump)] += power;
  }
  ++sums.windows;
}

PartitionedEchoFilter::LagMatch PartitionedEchoFilter::bestLag(const LagSums& sums) {
  auto at = [&](long lag) {
    const auto i = static_cast<size_t>(lag + kMaxJump);
    const double power = sums.powers[i];
    return power > 0.0 && sums.micPower > 0.0 ? sums.products[i] / std::sqrt(power * sums.micPower)
                                              : 0.0;
  };
  LagMatch m;
  m.atZero = at(0);
  m.match = m.atZero;
  for (long lag = -kMaxJump; lag <= kMaxJump; ++lag) {
    const double v = at(lag);
    if (v > m.match) {
      m.match = v;
      m.lag = lag;
    }
  }
  m.elsewhere = -1.0;
  for (long lag = -kMaxJump; lag <= kMaxJump; ++lag) {
    if (std::labs(lag - m.lag) > kSameLag) m.elsewhere = std::max(m.elsewhere, at(lag));
  }
  // The match is as band-limited as the signals: interpolated between the lags.
  double near[2 * kInterpolationTaps + 1];
  for (long j = -kInterpolationTaps; j <= kInterpolationTaps; ++j) {
    near[j + kInterpolationTaps] = std::labs(m.lag + j) <= kMaxJump ? at(m.lag + j) : 0.0;
  }
  auto between = [&](double fraction) {
    double sum = 0.0;
    for (long j = -kInterpolationTaps; j <= kInterpolationTaps; ++j) {
      sum += near[j + kInterpolationTaps] * interpolationWeight(fraction - double(j));
    }
    return sum;
  };
  double peak = m.match;
  for (double fraction = -0.5; fraction <= 0.5; fraction += kFractionStep) {
    const double v = between(fraction);
    if (v > peak) {
      peak = v;
      m.fraction = fraction;
    }
  }
  return m;
}

void PartitionedEchoFilter::followKept() {
  float keptEcho[kBlock];
  estimate(kept_, keptOffset_, keptEcho);
  pushBlock(recentKept_, keptEcho);
  if (++keptBlocks_ % kJumpSearchEvery != 0) return;
  // Summed over the windows so far: a match by chance, between a talker and the far
  // end, falls away as they add up; the echo's stays.
  addLagSums(recentKept_, keptSums_);
  const LagMatch m = bestLag(keptSums_);
  const bool clear = keptSums_.windows >= kKeptWindows && m.match > kKeptMatch &&
                     m.match > kKeptMargin * std::max(m.elsewhere, 0.0);
  if (!clear) return;
  foreground_ = kept_;
  background_ = kept_;
  misfit_ = keptMisfit_;
  offset_ = keptOffset_;
  delay(double(m.lag) + m.fraction);
  keptBlocks_ = kKeptSearchBlocks + 1;
  tookKept_ = true;
  foregroundEnergy_ = backgroundEnergy_ = 0.0;
}

bool PartitionedEchoFilter::tookKept() {
  const bool took = tookKept_;
  tookKept_ = false;
  return took;
}

void PartitionedEchoFilter::setOffset(size_t blocks) {
  blocks = std::min(blocks, maxOffset_);
  // A later start: what each partition held, another one earlier now holds.
  shift(static_cast<long>(offset_) - static_cast<long>(blocks));
  offset_ = blocks;
}

void PartitionedEchoFilter::shift(long blocks) {
  const size_t count = std::min<size_t>(static_cast<size_t>(std::labs(blocks)), partitions_);
  for (Spectrum* weights : {&foreground_, &background_}) {
    if (blocks > 0) {
      std::copy_backward(weights->begin(), weights->end() - count * kBins, weights->end());
      std::fill_n(weights->begin(), count * kBins, Complex());
    } else if (blocks < 0) {
      std::copy(weights->begin() + count * kBins, weights->end(), weights->begin());
      std::fill(weights->end() - count * kBins, weights->end(), Complex());
    }
  }
}

void PartitionedEchoFilter::echoMoved(long samples) {
  // The start of the response moves by whole blocks as far as the offset allows, so
  // the response keeps its place in the span; what is left moves the taps.
  long blocks = 0;
  if (samples < 0) {
    blocks =
        -std::min<long>(static_cast<long>(offset_), (-samples + long(kBlock) - 1) / long(kBlock));
  } else {
    blocks = std::min<long>(static_cast<long>(maxOffset_ - offset_), samples / long(kBlock));
  }
  offset_ = static_cast<size_t>(static_cast<long>(offset_) + blocks);
  delay(double(samples - blocks * long(kBlock)));
}

void PartitionedEchoFilter::stepBack(const float* before) {
  // The newest slot is the oldest again, and holds nothing until it is refilled.
  std::fill_n(history_.data() + newest_ * kBins, kBins, Complex());
  newest_ = (newest_ + 1) % (partitions_ + maxOffset_);
  std::copy_n(before, kBlock, previous_.begin());
  // A response at the history's front loses its first partition instead, which holds
  // what comes before the echo. The kept one is looked for within a few blocks anyway.
  if (offset_ > 0) {
    --offset_;
  } else {
    shift(-1);
  }
  if (keptOffset_ > 0) --keptOffset_;
}

void PartitionedEchoFilter::delay(double samples) {
  const long taps = static_cast<long>(response_.size());
  // Each new tap n takes the old response at n - samples: `whole` taps before n and
  // `fraction` of a sample after that.
  const double rounded = std::ceil(samples);
  const long whole = static_cast<long>(rounded);
  const double fraction = rounded - samples;
  double weights[2 * kInterpolationTaps + 1];
  for (long j = -kInterpolationTaps; j <= kInterpolationTaps; ++j) {
    weights[j + kInterpolationTaps] = interpolationWeight(double(j) - fraction);
  }
  auto tap = [&](long from) {
    if (fraction == 0.0) return from >= 0 && from < taps ? double(response_[size_t(from)]) : 0.0;
    double sum = 0.0;
    for (long j = -kInterpolationTaps; j <= kInterpolationTaps; ++j) {
      if (from + j >= 0 && from + j < taps) {
        sum += weights[j + kInterpolationTaps] * response_[size_t(from + j)];
      }
    }
    return sum;
  };
  for (Spectrum* spectrum : {&foreground_, &background_}) {
    for (size_t p = 0; p < partitions_; ++p) {
      inverseFft(spectrum->data() + p * kBins, time_.data());
      for (size_t i = 0; i < kBlock; ++i) response_[p * kBlock + i] = time_[i] / float(kFftSize);
    }
    for (size_t p = 0; p < partitions_; ++p) {
      std::fill(time_.begin(), time_.end(), 0.0f);
      for (size_t i = 0; i < kBlock; ++i) {
        time_[i] = static_cast<float>(tap(static_cast<long>(p * kBlock + i) - whole));
      }
      forwardFft(time_.data(), spectrum->data() + p * kBins);
    }
  }
}

}  // namespace mivex
