#include "core/mix_block.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>

#include "core/number_format.h"
#include "core/sample_conversion.h"
#include "precondition.h"

namespace mivex {
namespace {

// One mixed sample: counted, tracked, stored as 16-bit little-endian.
void put(uint8_t* at, float m, MixSums& sums) {
  float mag = std::fabs(m);
  sums.clipped += mag > 1.0f;
  sums.maxAbs = std::max(sums.maxAbs, mag);  // a NaN never replaces the maximum
  storeLittleEndian(at, static_cast<uint16_t>(toInt16Sample(m)));
}

#if defined(__SSE2__)
// Eight samples at a time with the scalar rule's exact selects: minps and
// maxps return their second operand for NaN, so a NaN sum becomes 1.0 before
// scaling and never becomes the maximum; packssdw cannot saturate within
// -32767..32767. Returns how many samples it did.
int64_t mixEight(const float* mic, const float* sys, int64_t count, uint8_t* out, MixSums& sums) {
  const __m128 absMask = _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF));
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 minusOne = _mm_set1_ps(-1.0f);
  const __m128 scale = _mm_set1_ps(32767.0f);
  __m128 maxAbs = _mm_set1_ps(sums.maxAbs);
  __m128i clipped = _mm_setzero_si128();
  int64_t j = 0;
  for (; j + 8 <= count; j += 8) {
    __m128i halves[2];
    for (int h = 0; h < 2; ++h) {
      __m128 m = _mm_loadu_ps(mic + j + 4 * h);
      if (sys != nullptr) m = _mm_add_ps(m, _mm_loadu_ps(sys + j + 4 * h));
      __m128 mag = _mm_and_ps(m, absMask);
      clipped = _mm_sub_epi32(clipped, _mm_castps_si128(_mm_cmpgt_ps(mag, one)));
      maxAbs = _mm_max_ps(mag, maxAbs);
      __m128 c = _mm_max_ps(_mm_min_ps(m, one), minusOne);
      halves[h] = _mm_cvttps_epi32(_mm_mul_ps(c, scale));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * j),
                     _mm_packs_epi32(halves[0], halves[1]));
  }
  alignas(16) float lanes[4];
  _mm_store_ps(lanes, maxAbs);
  for (float lane : lanes) sums.maxAbs = std::max(sums.maxAbs, lane);
  alignas(16) int32_t counts[4];
  _mm_store_si128(reinterpret_cast<__m128i*>(counts), clipped);
  for (int32_t c : counts) sums.clipped += c;
  return j;
}
#else
int64_t mixEight(const float*, const float*, int64_t, uint8_t*, MixSums&) {
  return 0;
}
#endif

// Mixes count samples (sys may be null: the first source alone) into out.
void mixRange(const float* mic, const float* sys, int64_t count, uint8_t* out, MixSums& sums) {
  for (int64_t j = mixEight(mic, sys, count, out, sums); j < count; ++j) {
    put(out + 2 * j, sys != nullptr ? mic[j] + sys[j] : mic[j], sums);
  }
}

}  // namespace

double sumOfSquares(const float* samples, int64_t count) {
  double sum = 0.0;
  for (int64_t j = 0; j < count; ++j) {
    double v = samples[j];
    sum += v * v;
  }
  return sum;
}

MixSums mixBlock(const float* mic, int64_t n, const float* sys, int64_t a, uint8_t* out) {
  MIVEX_EXPECTS(0 <= a && a <= n);
  MixSums sums;
  // The sums first, then the mix in a pass of its own, which can go wide.
  if (mic != nullptr) sums.micSq = sumOfSquares(mic, n);
  sums.sysSq = sumOfSquares(sys, a);
  if (mic == nullptr) {
    // Silence plus a sample is the sample, as far as the 16-bit rule can tell.
    mixRange(sys, nullptr, a, out, sums);
    std::memset(out + 2 * a, 0, static_cast<size_t>(2 * (n - a)));
    return sums;
  }
  mixRange(mic, sys, a, out, sums);
  // Without the 0.0f of silence: it would only turn -0.0 into +0.0, which converts the same.
  mixRange(mic + a, nullptr, n - a, out + 2 * a, sums);
  return sums;
}

MixSums trackBlock(const float* mic, int64_t n, const float* sys, int64_t a, uint8_t* out) {
  MIVEX_EXPECTS(0 <= a && a <= n);
  MixSums sums;
  if (mic != nullptr) sums.micSq = sumOfSquares(mic, n);
  sums.sysSq = sumOfSquares(sys, a);
  for (int64_t j = 0; j < n; ++j) {
    put(out + 4 * j, mic != nullptr ? mic[j] : 0.0f, sums);
    put(out + 4 * j + 2, j < a ? sys[j] : 0.0f, sums);
  }
  return sums;
}

void TrackDelay::reset(size_t delaySamples) {
  ring_.assign(delaySamples, 0.0f);
  at_ = 0;
}

void TrackDelay::process(const float* in, size_t count, float* out) {
  MIVEX_EXPECTS(!ring_.empty());
  for (size_t j = 0; j < count; ++j) {
    out[j] = ring_[at_];
    ring_[at_] = in != nullptr ? in[j] : 0.0f;
    at_ = at_ + 1 == ring_.size() ? 0 : at_ + 1;
  }
}

std::string levelsLine(double mic, double system) {
  return "{\"type\":\"levels\",\"mic\":" + formatFixed(mic, 5) +
         ",\"system\":" + formatFixed(system, 5) + "}\n";
}

std::string LevelWindow::add(const MixSums& sums, int64_t n, int64_t a) {
  micSq_ += sums.micSq;
  sysSq_ += sums.sysSq;
  micN_ += n;
  sysN_ += a;
  if (micN_ < windowSamples_) return {};
  double mic = std::sqrt(micSq_ / static_cast<double>(micN_));
  double sys = sysN_ < 1 ? 0.0 : std::sqrt(sysSq_ / static_cast<double>(sysN_));
  micSq_ = sysSq_ = 0.0;
  micN_ = sysN_ = 0;
  return levelsLine(mic, sys);
}

}  // namespace mivex
