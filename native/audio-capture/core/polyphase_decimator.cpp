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
  const auto count = static_cast<size_t>(std::ceil(estimate / 4.0)) * 4;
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

PolyphaseDecimator::PolyphaseDecimator(int factor) : factor_(std::max(factor, 1)) {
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
    // Four outputs at a time share each load of the taps.
    for (; j + 4 <= count; j += 4) {
      const float* x = start + j * step;
      Float4 acc[4] = {};
      for (size_t i = 0; i < taps; i += 4) {
        const Float4 tap = load(h + i);
        for (size_t k = 0; k < 4; ++k) acc[k] += tap * load(x + k * step + i);
      }
      for (size_t k = 0; k < 4; ++k) to[j + k] = sum(acc[k]);
    }
    for (; j < count; ++j) {
      const float* x = start + j * step;
      Float4 acc = {};
      for (size_t i = 0; i < taps; i += 4) acc += load(h + i) * load(x + i);
      to[j] = sum(acc);
    }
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
