#include "core/audio_convert.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/globals.h"
#include "precondition.h"

namespace mivex {
namespace {

// ratio * n must stay below 2^63 to be truncated to a count.
constexpr double kMaxOutCount = 9223372036854775808.0;

// Output sample count for n inputs, or 0 when the rate or the product is unusable.
int64_t outputCount(int64_t n, double ratio) {
  double product = ratio * static_cast<double>(n);
  if (!(product < kMaxOutCount)) return 0;
  auto count = static_cast<int64_t>(product);
  if (count < 1 || static_cast<uint64_t>(count) > SampleBlock().max_size()) return 0;
  return count;
}

// Positions in blocks of kChunk, so that the divisions (one per output sample)
// run two at a time and the interpolation loop carries no division.
constexpr int64_t kChunk = 256;

#if defined(__SSE2__)
// Four outputs at a time, each pair (input[k], input[k + 1]) fetched in one
// 8-byte load; the same single-precision steps as one at a time. Returns how
// many outputs it did. REQUIRES: every k + 1 lies inside the input.
int lerpFour(const float* input, const int32_t* ks, const float* fracs, int m, float* dst) {
  auto pair = [input](int32_t k) { return reinterpret_cast<const __m64*>(input + k); };
  int j = 0;
  for (; j + 4 <= m; j += 4) {
    __m128 lo = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), pair(ks[j])), pair(ks[j + 1]));
    __m128 hi = _mm_loadh_pi(_mm_loadl_pi(_mm_setzero_ps(), pair(ks[j + 2])), pair(ks[j + 3]));
    __m128 a = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(2, 0, 2, 0));
    __m128 b = _mm_shuffle_ps(lo, hi, _MM_SHUFFLE(3, 1, 3, 1));
    __m128 step = _mm_mul_ps(_mm_sub_ps(b, a), _mm_loadu_ps(fracs + j));
    _mm_storeu_ps(dst + j, _mm_add_ps(a, step));
  }
  return j;
}
#else
int lerpFour(const float*, const int32_t*, const float*, int, float*) {
  return 0;
}
#endif

// REQUIRES: n < 2^31, so that every k fits 32 bits; base + j is exact in double.
void interpolateChunked(const float* input, int64_t n, double ratio, float* out, int64_t outCount) {
  MIVEX_EXPECTS(n < (int64_t{1} << 31));
  int32_t ks[kChunk];
  float fracs[kChunk];
  for (int64_t base = 0; base < outCount; base += kChunk) {
    const int m = static_cast<int>(std::min(kChunk, outCount - base));
    const auto first = static_cast<double>(base);
    for (int j = 0; j < m; ++j) {
      double pos = (first + static_cast<double>(j)) / ratio;
      auto k = static_cast<int32_t>(pos);
      ks[j] = k;
      fracs[j] = static_cast<float>(pos - static_cast<double>(k));
    }
    float* dst = out + base;
    // Positions never decrease: when the chunk's last pair lies inside the
    // input, every pair does and the bounds checks can go.
    if (ks[m - 1] + int64_t{1} < n) {
      for (int j = lerpFour(input, ks, fracs, m, dst); j < m; ++j) {
        float a = input[ks[j]];
        float b = input[ks[j] + 1];
        dst[j] = a + (b - a) * fracs[j];
      }
      continue;
    }
    for (int j = 0; j < m; ++j) {
      const int64_t k = ks[j];
      float a = k < n ? input[k] : 0.0f;
      float b = k + 1 < n ? input[k + 1] : a;
      dst[j] = a + (b - a) * fracs[j];
    }
  }
}

void interpolateScalar(const float* input, int64_t n, double ratio, float* out, int64_t outCount) {
  for (int64_t i = 0; i < outCount; ++i) {
    double pos = static_cast<double>(i) / ratio;
    auto k = static_cast<int64_t>(pos);
    float a = k < n ? input[k] : 0.0f;
    float b = k + 1 < n ? input[k + 1] : a;
    auto frac = static_cast<float>(pos - static_cast<double>(k));
    out[i] = a + (b - a) * frac;
  }
}

// Leaves out empty when the rate or the count is unusable.
void resampleInto(const float* input, int64_t n, double sourceSampleRate, SampleBlock& out) {
  out.clear();
  if (n <= 0 || !std::isfinite(sourceSampleRate) || sourceSampleRate <= 0.0) return;
  double ratio = TARGET_SAMPLE_RATE / sourceSampleRate;
  int64_t outCount = outputCount(n, ratio);
  if (outCount == 0) return;
  out.resize(static_cast<size_t>(outCount));
  if (n < std::numeric_limits<int32_t>::max()) {
    interpolateChunked(input, n, ratio, out.data(), outCount);
  } else {
    interpolateScalar(input, n, ratio, out.data(), outCount);
  }
}

// x / 2^k and x * 2^-k round the same exact value, so a power-of-two channel
// count may multiply; any other count keeps the true division.
bool isPowerOfTwo(int64_t v) {
  return (v & (v - 1)) == 0;
}

// The sum starts at 0.0f as written: 0.0f + -0.0f is +0.0f. A stride known at
// compile time (kStride > 0) lets the loop run four frames at a time.
template <int64_t kChannels, int64_t kStride = 0>
void mixDownFixed(const FrameView& in, float* mono) {
  const float inverse = 1.0f / static_cast<float>(kChannels);
  const int64_t stride = kStride > 0 ? kStride : in.stride;
  const float* planes[kChannels];
  for (int64_t c = 0; c < kChannels; ++c) planes[c] = in.planes[c];
  for (int64_t i = 0; i < in.frames; ++i) {
    float sum = 0.0f;
    for (int64_t c = 0; c < kChannels; ++c) sum += planes[c][i * stride];
    mono[i] = isPowerOfTwo(kChannels) ? sum * inverse : sum / static_cast<float>(kChannels);
  }
}

void mixDownAny(const FrameView& in, float* mono) {
  const auto divisor = static_cast<float>(in.channels);
  for (int64_t i = 0; i < in.frames; ++i) {
    float sum = 0.0f;
    for (int64_t c = 0; c < in.channels; ++c) sum += in.planes[c][i * in.stride];
    mono[i] = sum / divisor;
  }
}

// Planes into a contiguous buffer: interleaved frames or one plane after another.
FrameView viewOf(const float* in, int64_t frameCount, int64_t channels, bool planar) {
  thread_local std::vector<const float*> planes;
  planes.resize(static_cast<size_t>(channels));
  for (int64_t c = 0; c < channels; ++c) planes[c] = in + (planar ? c * frameCount : c);
  return {planes.data(), frameCount, channels, planar ? 1 : channels};
}

SampleBlock convert(const float* in, int64_t frameCount, int64_t channels, double rate,
                    bool planar) {
  if (in == nullptr || frameCount < 1 || channels < 1) return {};
  thread_local SampleBlock mono;
  mixDownInto(viewOf(in, frameCount, channels, planar), mono);
  SampleBlock out;
  resampleInto(mono.data(), frameCount, rate, out);
  return out;
}

}  // namespace

void mixDownInto(const FrameView& frames, SampleBlock& mono) {
  mono.resize(static_cast<size_t>(std::max<int64_t>(frames.frames, 0)));
  if (frames.frames < 1 || frames.channels < 1) return;
  switch (frames.channels) {
    case 1:
      return mixDownFixed<1>(frames, mono.data());
    case 2:
      if (frames.stride == 2) return mixDownFixed<2, 2>(frames, mono.data());
      return mixDownFixed<2>(frames, mono.data());
    default:
      return mixDownAny(frames, mono.data());
  }
}

void resampleLinearInto(const float* mono, int64_t n, double sourceSampleRate, SampleBlock& out) {
  resampleInto(mono, n, sourceSampleRate, out);
}

SampleBlock toMono16k(const float* fromFloat32, int64_t frameCount, int64_t channels,
                      double sampleRate) {
  return convert(fromFloat32, frameCount, channels, sampleRate, false);
}

SampleBlock toMono16kPlanar(const float* fromFloat32, int64_t frameCount, int64_t channels,
                            double sampleRate) {
  return convert(fromFloat32, frameCount, channels, sampleRate, true);
}

SampleBlock resampleToMono16k(SampleBlock mono, double sourceSampleRate) {
  SampleBlock out;
  resampleInto(mono.data(), static_cast<int64_t>(mono.size()), sourceSampleRate, out);
  return out;
}

float rmsFloatPtr(const float* samples, int64_t count) {
  if (samples == nullptr || count <= 0) return 0.0f;
  double sum = 0.0;
  for (int64_t i = 0; i < count; ++i) {
    double v = samples[i];
    sum += v * v;
  }
  return static_cast<float>(std::sqrt(sum / static_cast<double>(count)));
}

}  // namespace mivex
