#pragma once

#include <complex>
#include <cstddef>

namespace mivex {

// The real FFT of two 10 ms blocks at 16 kHz that the echo canceller's stages share.
// Safe to call from any thread (one plan each way, made once).
constexpr size_t kBlockSamples = 160;
constexpr size_t kBlockFftSize = 2 * kBlockSamples;
constexpr size_t kBlockFftBins = kBlockFftSize / 2 + 1;

// The sum of squares of one block of kBlockSamples.
double blockEnergy(const float* block);

void forwardFft(float* time, std::complex<float>* bins);
// Unnormalised: the caller divides by kBlockFftSize.
void inverseFft(std::complex<float>* bins, float* time);

// A gate's view of a stream, block by block: the spectrum of the block before
// (previous, kBlockSamples, which then holds block) and block; time is
// kBlockFftSize of scratch.
void spectrumOfLastTwo(float* previous, const float* block, float* time, std::complex<float>* bins);
// The newer block of what spectrumOfLastTwo gave, after the gate changed its bins.
void newerBlockOf(std::complex<float>* bins, float* time, float* block);

}  // namespace mivex
