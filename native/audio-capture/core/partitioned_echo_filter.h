#pragma once

#include <complex>
#include <cstddef>
#include <vector>

#include "core/block_fft.h"

namespace mivex {

// A linear echo canceller: a frequency-domain adaptive filter in partitions of one
// 10 ms block (overlap-save, a real FFT of two blocks), so a response of hundreds of
// milliseconds costs a few multiplications per bin and partition. The response
// begins at an offset (the echo's bulk delay, in blocks) into a longer history of
// the reference, so a new delay moves the learnt response without losing it. Two filters: the
// background one adapts on every block (normalised per bin), the foreground one makes
// the output, adapting with a step that shrinks as its error exceeds what the
// reference explains, and takes the background's coefficients while those leave
// clearly less echo; a background driven off by the near end (double talk) starts again
// from the foreground. The near end is never suppressed, only the echo estimate
// subtracted: without a reference the microphone passes exactly. Not thread-safe.
class PartitionedEchoFilter {
 public:
  static constexpr size_t kBlock = kBlockSamples;
  static constexpr size_t kFftSize = kBlockFftSize;
  static constexpr size_t kBins = kBlockFftBins;

  PartitionedEchoFilter(size_t partitions, size_t maxOffset);

  // One block of each: the reference as the filter should pair it with the
  // microphone, and the microphone; writes the microphone less the estimated echo,
  // and the estimate.
  void process(const float* reference, const float* mic, float* out, float* echo);
  // Where the response begins, in blocks behind the newest reference (at most
  // maxOffset); what was learnt moves with it.
  void setOffset(size_t blocks);
  size_t offset() const { return offset_; }
  // The echo moved by whole blocks against the reference: later by a positive count.
  void shift(long blocks);
  // The echo moved by some samples against the reference (later when positive):
  // the response moves with it.
  void echoMoved(long samples);
  // The reference is held back a block longer, with the echo at least a block after
  // where the response begins: the last block comes again, and before was the one
  // before it. The history forgets it and the response begins a block nearer, so what
  // is learnt holds as it was.
  void stepBack(const float* before);
  void reset();
  // New streams of the same devices: the reference's history goes, and the response
  // learnt is kept aside until the echo is found near where it was (new streams pair
  // the two a few ms differently); until then, and for good when it is not found,
  // the filters learn anew.
  void restart();
  // Whether the kept response was put in since the last call.
  bool tookKept();
  // The reference's spectrum (kBins) age blocks behind the newest, within the
  // history kept.
  const std::complex<float>* referenceAt(size_t age) const { return history(age, 0); }
  size_t historyBlocks() const { return partitions_ + maxOffset_; }

 private:
  using Spectrum = std::vector<std::complex<float>>;  // partitions_ × kBins

  // Estimate of the echo from the reference history through the coefficients.
  void estimate(const Spectrum& weights, size_t offset, float* echo);
  // One step of each filter on its error, with the constraint on its partition next
  // in turn.
  void adaptBackground(const float* error);
  void adaptForeground(const float* error);
  void errorSpectrum(const float* error);
  // Adds the history times bins_ to the weights, each partition by its share (or 1).
  void addGradient(Spectrum& weights, const float* shares);
  // Each partition's share of the step from its part of the response, and the
  // reference power per bin over the partitions so shared.
  void weigh(const Spectrum& weights);
  // Zeroes the second half of one partition's response (the gradient constraint).
  void constrain(std::complex<float>* partition);
  void compare(const float* mic, const float* foregroundError, const float* backgroundError);
  // The reference spectrum that a partition of the response takes.
  const std::complex<float>* history(size_t partition) const;
  // As a response beginning at offset takes it.
  const std::complex<float>* history(size_t partition, size_t offset) const;
  // Moves the response's taps within the span (later when positive), by a fraction
  // of a sample too.
  void delay(double samples);
  // Keeps the last blocks of microphone and foreground estimate.
  void remember(const float* mic, const float* echo);
  // Shifts one block into the end of a window of the last samples.
  static void pushBlock(std::vector<float>& recent, const float* block);
  // Moves the response to where the echo jumped, when it jumped.
  void followJump(const float* mic, const float* error);
  // The lag at which the recent microphone matches the recent estimate clearly
  // better than where it is; 0 when none does.
  long jumpLag();
  struct LagMatch {
    long lag = 0;
    double match = 0.0;      // normalised correlation at lag
    double atZero = 0.0;     // at lag 0
    double elsewhere = 0.0;  // the best more than kSameLag from lag
    double fraction = 0.0;   // where the match peaks between lag and its neighbours
  };
  // Per lag of up to kMaxJump, the products of the recent microphone and estimates,
  // and their powers, summed over windows.
  struct LagSums {
    explicit LagSums(size_t lags) : products(lags), powers(lags) {}
    void clear();
    std::vector<double> products;
    std::vector<double> powers;
    double micPower = 0.0;
    size_t windows = 0;
  };
  // Adds the window of the recent microphone against estimates.
  void addLagSums(const std::vector<float>& estimates, LagSums& sums);
  static LagMatch bestLag(const LagSums& sums);
  // Puts the kept response in where the echo is found with it.
  void followKept();
  // Sums how late the echo is against the background's estimate.
  void measureDrift(const float* echo, const float* error);
  // Follows the drift by how late the echo was, and turns the background by it.
  void followDrift();
  // Delays the background's response by a fraction of a sample or a few: a turn of
  // each bin.
  void rotate(double samples);

  size_t partitions_;
  size_t offset_ = 0;
  size_t maxOffset_;
  Spectrum history_;  // reference spectra, a ring with newest_ at age 0
  size_t newest_ = 0;
  std::vector<float> power_;   // per bin, of the reference over the filter's span, weighed
  std::vector<float> shares_;  // per partition
  std::vector<float> misfit_;  // per bin: the foreground's estimated squared error
  Spectrum foreground_;
  Spectrum background_;
  size_t blocksSinceTurn_ = 0;
  double drift_ = 0.0;         // samples per block that the echo moves
  double driftProduct_ = 0.0;  // of the error and the estimate's slope, since the turn
  double slopeEnergy_ = 0.0;
  float lastEcho_[1] = {0.0f};
  std::vector<float> previous_;  // the reference block before
  size_t constrainBackground_ = 0;
  size_t constrainForeground_ = 0;
  // Smoothed energies of the microphone and of the two filters' errors.
  double micEnergy_ = 0.0;
  double foregroundEnergy_ = 0.0;
  double backgroundEnergy_ = 0.0;
  int betterBlocks_ = 0;  // the background ahead in a row
  // The last samples, for a jump of the echo.
  std::vector<float> recentMic_;
  std::vector<float> recentEcho_;
  double recentMicEnergy_ = 0.0;
  double recentErrorEnergy_ = 0.0;
  size_t lostBlocks_ = 0;  // since deep cancelling was lost; past the search: none
  // The response of the capture before, while its echo is looked for.
  Spectrum kept_;
  size_t keptOffset_ = 0;
  std::vector<float> keptMisfit_;
  bool tookKept_ = false;
  std::vector<float> recentKept_;  // its estimates, as recentEcho_
  size_t keptBlocks_ = 0;          // since the restart; past the search: none kept
  LagSums keptSums_;
  // Scratch.
  std::vector<float> time_;
  std::vector<float> response_;  // the taps of one filter while its echo moves
  LagSums jumpSums_;
  std::vector<double> emphasisedMic_;  // of recentMic_, for addLagSums
  std::vector<double> emphasisedEstimates_;
  std::vector<std::complex<float>> bins_;
};

}  // namespace mivex
