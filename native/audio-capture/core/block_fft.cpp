/*
 * Turns pairs of 160-sample blocks into 161 frequency bins and back with FFTW, through one shared
 * plan for each direction.
 */
#include "core/block_fft.h"

#include <fftw3.h>

#include <algorithm>
#include <vector>

namespace mivex {
namespace {

// Planning is not thread-safe, executing is: the plans are made once, on first use.
struct FftPlans {
  fftwf_plan forward;
  fftwf_plan inverse;
  FftPlans() {
    std::vector<float> time(kBlockFftSize);
    std::vector<std::complex<float>> bins(kBlockFftBins);
    auto* freq = reinterpret_cast<fftwf_complex*>(bins.data());
    // The vectors here serve planning only; FFTW_UNALIGNED lets the plans run later on callers'
    // arrays of whatever alignment.
    const unsigned flags = FFTW_ESTIMATE | FFTW_UNALIGNED;
    forward = fftwf_plan_dft_r2c_1d(kBlockFftSize, time.data(), freq, flags);
    // Without FFTW_PRESERVE_INPUT the inverse could overwrite the caller's bins.
    inverse = fftwf_plan_dft_c2r_1d(kBlockFftSize, freq, time.data(), flags | FFTW_PRESERVE_INPUT);
  }
};

const FftPlans& plans() {
  // Threads meeting at the first call wait here until one has planned.
  static const FftPlans made;
  return made;
}

}  // namespace

double blockEnergy(const float* block) {
  double sum = 0.0;
  for (size_t i = 0; i < kBlockSamples; ++i) sum += double(block[i]) * block[i];
  return sum;
}

void forwardFft(float* time, std::complex<float>* bins) {
  fftwf_execute_dft_r2c(plans().forward, time, reinterpret_cast<fftwf_complex*>(bins));
}

void inverseFft(std::complex<float>* bins, float* time) {
  fftwf_execute_dft_c2r(plans().inverse, reinterpret_cast<fftwf_complex*>(bins), time);
}

void spectrumOfLastTwo(float* previous, const float* block, float* time,
                       std::complex<float>* bins) {
  std::copy_n(previous, kBlockSamples, time);
  std::copy_n(block, kBlockSamples, time + kBlockSamples);
  // Must follow the first copy, which still needs the older block.
  std::copy_n(block, kBlockSamples, previous);
  forwardFft(time, bins);
}

void newerBlockOf(std::complex<float>* bins, float* time, float* block) {
  inverseFft(bins, time);
  for (size_t i = 0; i < kBlockSamples; ++i) {
    // The round trip multiplies by 320: a sample of 0.5 comes back as 160 and is divided to 0.5
    // again.
    block[i] = time[kBlockSamples + i] / float(kBlockFftSize);
  }
}

}  // namespace mivex
