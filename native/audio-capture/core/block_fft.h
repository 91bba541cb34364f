#pragma once

#include <complex>
#include <cstddef>

namespace mivex {

// The real FFT of two 10 ms blocks at 16 kHz that the echo canceller's stages share.
// Safe to call from any thread (one plan each way, made once).
constexpr size_t kBlockFftSize = 320;
constexpr size_t kBlockFftBins = kBlockFftSize / 2 + 1;

void forwardFft(float* time, std::complex<float>* bins);
// Unnormalised: the caller divides by kBlockFftSize.
void inverseFft(std::complex<float>* bins, float* time);

}  // namespace mivex
