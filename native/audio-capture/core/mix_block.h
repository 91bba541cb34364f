#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace mivex {

// What one mixed block measured. The squares are summed in double, in index order.
struct MixSums {
  double micSq = 0.0;
  double sysSq = 0.0;
  int64_t clipped = 0;  // mixed samples beyond full scale
  float maxAbs = 0.0f;  // largest |mixed sample|; a NaN never replaces it
};

// Mixes n samples of the microphone (mic null: silence) with the first a <= n samples
// of the system audio (the rest of the block with silence) and stores the sums as
// 16-bit little-endian PCM, 2 * n bytes, at out.
MixSums mixBlock(const float* mic, int64_t n, const float* sys, int64_t a, uint8_t* out);

// The same sums as mixBlock, but the two sources kept apart: n frames of two
// interleaved samples, the microphone (mic null: silence) first and the system audio
// (silence past a) second, 4 * n bytes at out. Each channel clips on its own.
MixSums trackBlock(const float* mic, int64_t n, const float* sys, int64_t a, uint8_t* out);

// The sum of the squares of count samples, in double, in index order.
double sumOfSquares(const float* samples, int64_t count);

// A fixed delay of a track along the stream's timeline: each sample comes out
// delaySamples (at least 1) later, silence first.
class TrackDelay {
 public:
  explicit TrackDelay(size_t delaySamples) : ring_(delaySamples, 0.0f) {}

  // Silence again, as at the start, delaying by delaySamples (at least 1) from now on.
  void reset(size_t delaySamples);
  // Writes to out the count samples that leave as in's count enter (in null: silence).
  void process(const float* in, size_t count, float* out);

 private:
  std::vector<float> ring_;
  size_t at_ = 0;  // the oldest sample
};

// The levels line, {"type":"levels","mic":M,"system":S} with a line feed.
std::string levelsLine(double mic, double system);

// One-second windows of both levels: a window closes on the first block that brings
// it to windowSamples or more and covers every sample added up to then.
class LevelWindow {
 public:
  explicit LevelWindow(int64_t windowSamples) : windowSamples_(windowSamples) {}

  // Adds a block of n samples of which a carried system audio; the levels line when
  // this block closes the window, else empty.
  std::string add(const MixSums& sums, int64_t n, int64_t a);

 private:
  const int64_t windowSamples_;
  double micSq_ = 0.0;
  double sysSq_ = 0.0;
  int64_t micN_ = 0;
  int64_t sysN_ = 0;
};

}  // namespace mivex
