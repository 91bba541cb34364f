#include "core/polyphase_decimator.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/globals.h"

namespace mivex {
namespace {

// Edges at a 16 kHz target, scaled with the target.
constexpr double kPassBandEndHz = 7000.0;
constexpr double kStopBandBeginHz = 8500.0;

using Float4 = float __attribute__((vector_size(16)));

// The modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x) {
  double sum = 1.0;
  double term = 1.0;
  for (int k = 1; k < 500 && term > sum * 1e-17; ++k) {
    const double half = x / (2.0 * k);
    term *= half * half;
    sum += term;
  }
  return sum;
}

Float4 load(const float* at) {
  Float4 v;
  std::memcpy(&v, at, sizeof v);
  return v;
}

float sum(Float4 v) {
  return (v[0] + v[1]) + (v[2] + v[3]);
}

// Four outputs from the taps h (a multiple of eight long) and the inputs at x, step
// apart: each load of the taps serves all four, and two sums each keep the additions
// from waiting on one another.
void dotFourNarrow(const float* h, size_t taps, const float* x, size_t step, float* to) {
  const float* x1 = x + step;
  const float* x2 = x1 + step;
  const float* x3 = x2 + step;
  Float4 a0 = {}, a1 = {}, a2 = {}, a3 = {}, b0 = {}, b1 = {}, b2 = {}, b3 = {};
  for (size_t i = 0; i < taps; i += 8) {
    const Float4 t = load(h + i);
    const Float4 u = load(h + i + 4);
    a0 += t * load(x + i), b0 += u * load(x + i + 4);
    a1 += t * load(x1 + i), b1 += u * load(x1 + i + 4);
    a2 += t * load(x2 + i), b2 += u * load(x2 + i + 4);
    a3 += t * load(x3 + i), b3 += u * load(x3 + i + 4);
  }
  to[0] = sum(a0 + b0);
  to[1] = sum(a1 + b1);
  to[2] = sum(a2 + b2);
  to[3] = sum(a3 + b3);
}

// One output the way dotFourNarrow makes each of its four, bit for bit, so that where
// a block ends changes nothing.
void dotOneNarrow(const float* h, size_t taps, const float* x, float* to) {
  Float4 a = {}, b = {};
  for (size_t i = 0; i < taps; i += 8) {
    a += load(h + i) * load(x + i);
    b += load(h + i + 4) * load(x + i + 4);
  }
  *to = sum(a + b);
}

#if defined(__x86_64__)
// The same eight wide, for processors with AVX2. The 32-byte vectors stay inside, as
// passing them would depend on the instruction set.
using Float8 = float __attribute__((vector_size(32)));

__attribute__((target("avx2"))) void dotFourWide(const float* h, size_t taps, const float* x,
                                                 size_t step, float* to) {
  Float8 a0 = {}, a1 = {}, a2 = {}, a3 = {}, t, x0, x1, x2, x3;
  for (size_t i = 0; i < taps; i += 8) {
    std::memcpy(&t, h + i, sizeof t);
    std::memcpy(&x0, x + i, sizeof x0);
    std::memcpy(&x1, x + step + i, sizeof x1);
    std::memcpy(&x2, x + 2 * step + i, sizeof x2);
    std::memcpy(&x3, x + 3 * step + i, sizeof x3);
    a0 += t * x0;
    a1 += t * x1;
    a2 += t * x2;
    a3 += t * x3;
  }
  const Float8* sums[4] = {&a0, &a1, &a2, &a3};
  for (int k = 0; k < 4; ++k) {
    const Float8& v = *sums[k];
    to[k] = ((v[0] + v[1]) + (v[2] + v[3])) + ((v[4] + v[5]) + (v[6] + v[7]));
  }
}

__attribute__((target("avx2"))) void dotOneWide(const float* h, size_t taps, const float* x,
                                                float* to) {
  Float8 a = {}, t, v;
  for (size_t i = 0; i < taps; i += 8) {
    std::memcpy(&t, h + i, sizeof t);
    std::memcpy(&v, x + i, sizeof v);
    a += t * v;
  }
  *to = ((a[0] + a[1]) + (a[2] + a[3])) + ((a[4] + a[5]) + (a[6] + a[7]));
}
#endif

}  // namespace

int PolyphaseDecimator::factorFor(double rate) {
  if (!std::isfinite(rate) || !(TARGET_SAMPLE_RATE > 0.0)) return 0;
  const double ratio = rate / TARGET_SAMPLE_RATE;
  const double whole = std::round(ratio);
  if (ratio != whole || whole < 2.0 || whole > kMaxFactor) return 0;
  return static_cast<int>(whole);
}

std::vector<double> PolyphaseDecimator::designTaps(int factor) {
  const double scale = TARGET_SAMPLE_RATE / 16000.0;
  const double rate = TARGET_SAMPLE_RATE * factor;
  const double transition = 2.0 * M_PI * (kStopBandBeginHz - kPassBandEndHz) * scale / rate;
  const double estimate = (kStopBandDb - 7.95) / (2.285 * transition) + 1.0;
  const auto count = static_cast<size_t>(std::ceil(estimate / 8.0)) * 8;
  const double beta = 0.1102 * (kStopBandDb - 8.7);
  const double cutoff = (kPassBandEndHz + kStopBandBeginHz) / 2.0 * scale / rate;  // cycles/sample
  const double centre = static_cast<double>(count - 1) / 2.0;
  std::vector<double> taps(count);
  double total = 0.0;
  for (size_t n = 0; n < count; ++n) {
    const double t = static_cast<double>(n) - centre;
    const double sinc = t == 0.0 ? 2.0 * cutoff : std::sin(2.0 * M_PI * cutoff * t) / (M_PI * t);
    const double edge = t / centre;
    const double window = besselI0(beta * std::sqrt(std::max(0.0, 1.0 - edge * edge)));
    taps[n] = sinc * window;
    total += taps[n];
  }
  for (double& tap : taps) tap /= total;
  return taps;
}

#if defined(__x86_64__)
bool PolyphaseDecimator::wideByDefault() {
  return __builtin_cpu_supports("avx2");
}

PolyphaseDecimator::PolyphaseDecimator(int factor, bool wide)
    : factor_(std::max(factor, 1)),
      dotFour_(wide ? dotFourWide : dotFourNarrow),
      dotOne_(wide ? dotOneWide : dotOneNarrow) {
#else
bool PolyphaseDecimator::wideByDefault() {
  return false;
}

// Elsewhere the compiler maps the four-wide sums onto the processor's own vectors.
PolyphaseDecimator::PolyphaseDecimator(int factor, bool)
    : factor_(std::max(factor, 1)), dotFour_(dotFourNarrow), dotOne_(dotOneNarrow) {
#endif
  const std::vector<double> taps = designTaps(factor_);
  reversed_.assign(taps.rbegin(), taps.rend());
  window_.assign(reversed_.size() - 1, 0.0f);
  next_ = window_.size() + static_cast<size_t>(factor_) - 1;
}

void PolyphaseDecimator::process(const float* in, int64_t n, SampleBlock& out) {
  if (n <= 0) return;
  window_.insert(window_.end(), in, in + n);
  const size_t taps = reversed_.size();
  const auto step = static_cast<size_t>(factor_);
  if (next_ < window_.size()) {
    const size_t count = (window_.size() - next_ + step - 1) / step;
    const size_t first = out.size();
    out.resize(first + count);
    float* to = out.data() + first;
    const float* h = reversed_.data();
    const float* start = window_.data() + next_ + 1 - taps;
    size_t j = 0;
    for (; j + 4 <= count; j += 4) dotFour_(h, taps, start + j * step, step, to + j);
    for (; j < count; ++j) dotOne_(h, taps, start + j * step, to + j);
    next_ += count * step;
  }
  const size_t drop = next_ + 1 - taps;
  window_.erase(window_.begin(), window_.begin() + static_cast<std::ptrdiff_t>(drop));
  next_ -= drop;
}

void PolyphaseDecimator::flush(SampleBlock& out) {
  const SampleBlock silence(reversed_.size() / 2, 0.0f);
  process(silence.data(), static_cast<int64_t>(silence.size()), out);
}

double PolyphaseDecimator::delaySamples() const {
  return static_cast<double>(reversed_.size() - 1) / 2.0 / factor_;
}

}  // namespace mivex
