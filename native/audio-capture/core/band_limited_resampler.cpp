#include "core/band_limited_resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "annotated_mutex.h"
#include "core/globals.h"

namespace mivex {
namespace {

// Edges of the filter at a 16 kHz target, scaled with the target.
constexpr double kPassBandEndHz = 7150.0;
constexpr double kStopBandBeginHz = 8500.0;
// The filter works in transforms of its own, 512 points at 48 kHz, and what they
// leave over after the filter's length sets most of the delay. These edges and 20
// bits (the most in single precision) make the filter nearly fill them: 4.9 ms at
// 48 kHz where 16 bits gave 6.6 ms, for about a third more work. Minimum phase.
constexpr double kPrecisionBits = 20.0;
constexpr unsigned kLog2DftSize = 8;
// The decimator gives one output per whole group of inputs, so it falls short of the
// rounded count by at most one; two more cover the stretch stage's look-ahead.
constexpr int64_t kDecimatorLead = 3;

soxr_t createSoxr(double rate) {
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ | SOXR_MINIMUM_PHASE, 0);
  const double nyquist = TARGET_SAMPLE_RATE / 2.0;
  quality.precision = kPrecisionBits;
  quality.passband_end = kPassBandEndHz * (TARGET_SAMPLE_RATE / 16000.0) / nyquist;
  quality.stopband_begin = kStopBandBeginHz * (TARGET_SAMPLE_RATE / 16000.0) / nyquist;
  soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  runtime.log2_min_dft_size = kLog2DftSize;
  runtime.log2_large_dft_size = kLog2DftSize;
  soxr_error_t error = nullptr;
  soxr_t resampler = soxr_create(rate, TARGET_SAMPLE_RATE, 1, &error, nullptr, &quality, &runtime);
  if (error) {
    soxr_delete(resampler);
    return nullptr;
  }
  return resampler;
}

// The most that a fresh filter's output falls behind rate's exact count, found by
// feeding it silence one sample at a time (the filter emits in blocks of its own,
// and a block of ours may end on any sample), plus room for the stretch stage's
// look-ahead. Measured once per rate for the process: it takes milliseconds, which
// the command worker pays before a capture starts (prepareFor), not the audio path.
int64_t measureLatency(double rate) {
  soxr_t probe = createSoxr(rate);
  if (!probe) return 0;
  const float silence = 0.0f;
  std::vector<float> out(4096);
  const double ratio = TARGET_SAMPLE_RATE / rate;
  double shortfall = 0.0;
  double produced = 0.0;
  const auto samples = static_cast<int64_t>(rate * 0.25) + 1;
  for (int64_t i = 1; i <= samples; ++i) {
    size_t used = 0;
    size_t done = 0;
    soxr_process(probe, &silence, 1, &used, out.data(), out.size(), &done);
    produced += static_cast<double>(done);
    shortfall = std::max(shortfall, static_cast<double>(i) * ratio - produced);
  }
  soxr_delete(probe);
  return static_cast<int64_t>(std::ceil(shortfall)) + 2;
}

// The latencies measured so far, by rate * target rate.
class LatencyCache {
 public:
  std::optional<int64_t> find(double key) EXCLUDES(lock_) {
    MutexLock guard(lock_);
    return findHeld(key);
  }
  // The first measure of a key stays.
  void add(double key, int64_t latency) EXCLUDES(lock_) {
    MutexLock guard(lock_);
    if (!findHeld(key)) known_.emplace_back(key, latency);
  }

 private:
  std::optional<int64_t> findHeld(double key) REQUIRES(lock_) {
    for (const auto& [k, latency] : known_) {
      if (k == key) return latency;
    }
    return std::nullopt;
  }

  Mutex lock_;
  std::vector<std::pair<double, int64_t>> known_ GUARDED_BY(lock_);
};

// Measured without the lock: a START never waits for the background warm-up (which
// runs at idle priority), it measures a rate on its own if it must.
int64_t latencyFor(double rate) {
  static LatencyCache cache;
  const double key = rate * TARGET_SAMPLE_RATE;
  if (auto latency = cache.find(key)) return *latency;
  const int64_t measured = measureLatency(rate);
  cache.add(key, measured);
  return measured;
}

// Four lanes of single precision: each lane takes exactly the scalar steps.
using Float4 = float __attribute__((vector_size(16)));

// The sample at position k + d (0 <= d < 1) by Lagrange interpolation through the six
// samples around k, x[0] to x[5] at k - 2 to k + 3; elementwise for Float4.
template <typename T>
T interpolate(const T (&x)[6], T d) {
  const T a = d + 2.0f, b = d + 1.0f, e = d - 1.0f, f = d - 2.0f, g = d - 3.0f;
  const T ab = a * b, abd = ab * d, abde = abd * e;
  const T fg = f * g, efg = e * fg, defg = d * efg;
  return b * defg * (-1.0f / 120.0f) * x[0] + a * defg * (1.0f / 24.0f) * x[1] +
         ab * efg * (-1.0f / 12.0f) * x[2] + abd * fg * (1.0f / 12.0f) * x[3] +
         abde * g * (-1.0f / 24.0f) * x[4] + abde * f * (1.0f / 120.0f) * x[5];
}

float interpolateAt(const float* window, double at) {
  const auto k = static_cast<int64_t>(at);
  const float* x = window + k - 2;
  const float taps[6] = {x[0], x[1], x[2], x[3], x[4], x[5]};
  return interpolate(taps, static_cast<float>(at - static_cast<double>(k)));
}

// Outputs j .. j + 3 at once when their positions lie on four successive samples, as
// they nearly always do for a factor near 1: the taps are then four-wide loads.
bool interpolateFour(const float* window, double first, double step, float* out) {
  double at[4];
  int64_t k[4];
  for (int i = 0; i < 4; ++i) {
    at[i] = first + static_cast<double>(i) * step;
    k[i] = static_cast<int64_t>(at[i]);
  }
  if (k[1] != k[0] + 1 || k[2] != k[0] + 2 || k[3] != k[0] + 3) return false;
  Float4 d;
  for (int i = 0; i < 4; ++i) d[i] = static_cast<float>(at[i] - static_cast<double>(k[i]));
  Float4 taps[6];
  for (int t = 0; t < 6; ++t) std::memcpy(&taps[t], window + k[0] - 2 + t, sizeof(Float4));
  const Float4 y = interpolate(taps, d);
  std::memcpy(out, &y, sizeof y);
  return true;
}

}  // namespace

void StretchStage::follow(const float* in, int64_t n) {
  const int64_t keep = std::min<int64_t>(n, kHistory);
  std::move(tail_.begin() + keep, tail_.end(), tail_.begin());
  std::copy(in + n - keep, in + n, tail_.end() - keep);
}

void StretchStage::process(const float* in, int64_t n, double factor, SampleBlock& out) {
  if (!engaged_) {
    // The first stretched output is the first new sample, as if nothing had changed.
    window_.assign(tail_.begin(), tail_.end());
    position_ = static_cast<double>(kHistory);
    engaged_ = true;
  }
  window_.insert(window_.end(), in, in + n);
  const auto size = static_cast<int64_t>(window_.size());
  const double step = 1.0 / factor;
  // Outputs while the last of the six samples lies inside the window.
  int64_t count = 0;
  if (position_ + 3.0 < static_cast<double>(size - 1)) {
    count = static_cast<int64_t>((static_cast<double>(size - 4) - position_) / step) + 1;
    while (count > 0 &&
           static_cast<int64_t>(position_ + static_cast<double>(count - 1) * step) + 3 >= size)
      --count;
  }
  out.resize(static_cast<size_t>(count));
  int64_t j = 0;
  for (; j + 4 <= count; j += 4) {
    const double first = position_ + static_cast<double>(j) * step;
    if (interpolateFour(window_.data(), first, step, out.data() + j)) continue;
    for (int i = 0; i < 4; ++i) {
      out[j + i] = interpolateAt(window_.data(), first + static_cast<double>(i) * step);
    }
  }
  for (; j < count; ++j) {
    out[j] = interpolateAt(window_.data(), position_ + static_cast<double>(j) * step);
  }
  position_ += static_cast<double>(count) * step;
  const int64_t drop = std::min(static_cast<int64_t>(position_) - 2, size);
  window_.erase(window_.begin(), window_.begin() + drop);
  position_ -= static_cast<double>(drop);
}

void StretchStage::reset() {
  engaged_ = false;
  tail_.fill(0.0f);
  window_.clear();
  position_ = 0.0;
}

bool BandLimitedResampler::converts(double rate) {
  return rate >= 1000.0 && rate <= 768000.0;
}

void BandLimitedResampler::prepareFor(double rate) {
  if (converts(rate) && !PolyphaseDecimator::factorFor(rate)) latencyFor(rate);
}

BandLimitedResampler::~BandLimitedResampler() {
  soxr_delete(soxr_);
}

void BandLimitedResampler::reset() {
  soxr_delete(soxr_);
  soxr_ = nullptr;
  decimator_.reset();
  rate_ = 0.0;
  latency_ = 0;
  pending_.clear();
  pendingHead_ = 0;
  stretch_.reset();
}

void BandLimitedResampler::flushInto(SampleBlock& out) {
  if (decimator_) decimator_->flush(out);
  if (!soxr_) return;
  converted_.resize(1024);
  // The tail is a few ms; the bound only guards against a filter that never ends.
  for (int i = 0; i < 16; ++i) {
    size_t used = 0;
    size_t done = 0;
    soxr_process(soxr_, nullptr, 0, &used, converted_.data(), converted_.size(), &done);
    out.insert(out.end(), converted_.begin(), converted_.begin() + done);
    if (done == 0) break;
  }
}

void BandLimitedResampler::startStream(double rate) {
  // What the old stream still holds (its last few milliseconds) leads the new one
  // in place of silence, so neither is cut short.
  flushInto(pending_);
  soxr_delete(soxr_);
  soxr_ = nullptr;
  decimator_.reset();
  if (const int factor = PolyphaseDecimator::factorFor(rate)) {
    decimator_.emplace(factor);
    latency_ = kDecimatorLead;
  } else {
    soxr_ = createSoxr(rate);
    latency_ = soxr_ ? latencyFor(rate) : 0;
  }
  rate_ = rate;
  pending_.erase(pending_.begin(), pending_.begin() + pendingHead_);
  pendingHead_ = 0;
  pending_.resize(static_cast<size_t>(latency_), 0.0f);
  inputFrames_ = 0;
  stretched_ = 0.0;
  emitted_ = 0;
  stretch_.reset();
}

void BandLimitedResampler::feed(const float* in, int64_t n) {
  if (decimator_) return decimator_->process(in, n, pending_);
  // The filter holds a few ms; it never gives more than n * ratio plus its block.
  converted_.resize(static_cast<size_t>(static_cast<double>(n) * TARGET_SAMPLE_RATE / rate_) +
                    2048);
  size_t used = 0;
  while (n > 0) {
    size_t done = 0;
    soxr_process(soxr_, in, static_cast<size_t>(n), &used, converted_.data(), converted_.size(),
                 &done);
    pending_.insert(pending_.end(), converted_.begin(), converted_.begin() + done);
    in += used;
    n -= static_cast<int64_t>(used);
    if (used == 0 && done == 0) break;
  }
}

void BandLimitedResampler::take(int64_t count, SampleBlock& out) {
  out.resize(static_cast<size_t>(count));
  const auto available = static_cast<int64_t>(pending_.size() - pendingHead_);
  const int64_t copied = std::min(count, available);
  std::copy_n(pending_.begin() + static_cast<int64_t>(pendingHead_), copied, out.begin());
  // Never expected: the latency covers the filter's largest lag.
  std::fill(out.begin() + copied, out.end(), 0.0f);
  pendingHead_ += static_cast<size_t>(copied);
  if (pendingHead_ * 2 > pending_.size()) {
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<int64_t>(pendingHead_));
    pendingHead_ = 0;
  }
}

void BandLimitedResampler::process(const float* in, int64_t n, double rate, double correctionPpm,
                                   SampleBlock& out) {
  out.clear();
  if (!converts(rate)) return;
  if (rate != rate_ || !running()) startStream(rate);
  if (!running() || n <= 0) return;

  const double ppm = std::clamp(correctionPpm, -kMaxCorrectionPpm, kMaxCorrectionPpm);
  const double ratio = TARGET_SAMPLE_RATE / rate;
  if (ppm != 0.0 || stretch_.engaged()) {
    stretch_.process(in, n, 1.0 + ppm * 1e-6, stretchOut_);
    feed(stretchOut_.data(), static_cast<int64_t>(stretchOut_.size()));
  } else {
    stretch_.follow(in, n);
    feed(in, n);
  }
  inputFrames_ += n;
  stretched_ += static_cast<double>(n) * ratio * ppm * 1e-6;
  const double exact = static_cast<double>(inputFrames_) * ratio + stretched_;
  const auto due = static_cast<int64_t>(std::llround(exact)) - emitted_;
  take(std::max<int64_t>(due, 0), out);
  emitted_ += static_cast<int64_t>(out.size());
}

}  // namespace mivex
