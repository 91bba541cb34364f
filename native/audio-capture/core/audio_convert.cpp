#include "core/audio_convert.h"

#include <cmath>

#include "core/globals.h"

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

SampleBlock resample(const float* input, int64_t n, double sourceSampleRate) {
  if (n <= 0 || !std::isfinite(sourceSampleRate) || sourceSampleRate <= 0.0) return {};
  double ratio = TARGET_SAMPLE_RATE / sourceSampleRate;
  int64_t outCount = outputCount(n, ratio);
  if (outCount == 0) return {};
  SampleBlock out(static_cast<size_t>(outCount));
  for (int64_t i = 0; i < outCount; ++i) {
    double pos = static_cast<double>(i) / ratio;
    auto k = static_cast<int64_t>(pos);
    float a = k < n ? input[k] : 0.0f;
    float b = k + 1 < n ? input[k + 1] : a;
    auto frac = static_cast<float>(pos - static_cast<double>(k));
    out[static_cast<size_t>(i)] = a + (b - a) * frac;
  }
  return out;
}

// x / 2^k and x * 2^-k round the same exact value, so a power-of-two channel
// count may multiply; any other count keeps the true division.
bool isPowerOfTwo(int64_t v) {
  return (v & (v - 1)) == 0;
}

// The intermediate mono array is per thread and reused: one allocation per call.
SampleBlock& monoScratch(int64_t frameCount) {
  thread_local SampleBlock scratch;
  scratch.resize(static_cast<size_t>(frameCount));
  return scratch;
}

// Mixes frame i down by summing its channels in order, channel c at
// base[i * frameStride + c * channelStride].
template <int64_t kChannels>
void mixDownFixed(const float* base, int64_t frameCount, int64_t frameStride, int64_t channelStride,
                  float* mono) {
  const float inverse = 1.0f / static_cast<float>(kChannels);
  for (int64_t i = 0; i < frameCount; ++i) {
    const float* frame = base + i * frameStride;
    float sum = 0.0f;
    for (int64_t c = 0; c < kChannels; ++c) sum += frame[c * channelStride];
    mono[i] = isPowerOfTwo(kChannels) ? sum * inverse : sum / static_cast<float>(kChannels);
  }
}

void mixDownAny(const float* base, int64_t frameCount, int64_t channels, int64_t frameStride,
                int64_t channelStride, float* mono) {
  const auto divisor = static_cast<float>(channels);
  for (int64_t i = 0; i < frameCount; ++i) {
    const float* frame = base + i * frameStride;
    float sum = 0.0f;
    for (int64_t c = 0; c < channels; ++c) sum += frame[c * channelStride];
    mono[i] = sum / divisor;
  }
}

void mixDown(const float* base, int64_t frameCount, int64_t channels, int64_t frameStride,
             int64_t channelStride, float* mono) {
  switch (channels) {
    case 1:
      return mixDownFixed<1>(base, frameCount, frameStride, channelStride, mono);
    case 2:
      return mixDownFixed<2>(base, frameCount, frameStride, channelStride, mono);
    default:
      return mixDownAny(base, frameCount, channels, frameStride, channelStride, mono);
  }
}

bool hasFrames(const float* samples, int64_t frameCount, int64_t channels) {
  return samples != nullptr && frameCount >= 1 && channels >= 1;
}

}  // namespace

SampleBlock toMono16k(const float* fromFloat32, int64_t frameCount, int64_t channels,
                      double sampleRate) {
  if (!hasFrames(fromFloat32, frameCount, channels)) return {};
  SampleBlock& mono = monoScratch(frameCount);
  mixDown(fromFloat32, frameCount, channels, channels, 1, mono.data());
  return resample(mono.data(), frameCount, sampleRate);
}

SampleBlock toMono16kPlanar(const float* fromFloat32, int64_t frameCount, int64_t channels,
                            double sampleRate) {
  if (!hasFrames(fromFloat32, frameCount, channels)) return {};
  SampleBlock& mono = monoScratch(frameCount);
  mixDown(fromFloat32, frameCount, channels, 1, frameCount, mono.data());
  return resample(mono.data(), frameCount, sampleRate);
}

SampleBlock resampleToMono16k(SampleBlock mono, double sourceSampleRate) {
  return resample(mono.data(), static_cast<int64_t>(mono.size()), sourceSampleRate);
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
