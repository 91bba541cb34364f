#include "core/echo_delay_estimator.h"

#include <algorithm>
#include <cmath>

namespace mivex {
namespace {

constexpr size_t kHistory = EchoDelayEstimator::kWindowFrames + EchoDelayEstimator::kMaxLagFrames;
// A correlation below this is as likely to be near-end speech as an echo; above
// kCertainMatch only an echo with little else gives (near-end speech over an echo
// 10 dB below it made single matches of 0.6 to 0.75 at wrong lags).
constexpr double kClearMatch = 0.6;
constexpr double kCertainMatch = 0.85;
// A clear match is taken when so many calls in a row found it within a frame.
constexpr size_t kClearInARow = 3;
// Envelopes of silence or a steady tone say nothing about the delay.
constexpr double kMinVarianceDb2 = 9.0;
// Until the history holds a second and the longest lag, shorter windows, down to this.
constexpr size_t kMinWindowFrames = 30;

float logEnergy(const float* s, size_t n) {
  double sum = 1e-10;  // -100 dB floor: digital silence
  for (size_t i = 0; i < n; ++i) sum += double(s[i]) * s[i];
  return static_cast<float>(10.0 * std::log10(sum / static_cast<double>(n)));
}

void pushBounded(std::deque<float>& history, float value) {
  history.push_back(value);
  if (history.size() > kHistory) history.pop_front();
}

// Normalised correlation of mic[k] with ref[k - lag] over the window ending now: the
// last second, or as much of it as the history holds at that lag.
double correlationAt(const std::deque<float>& ref, const std::deque<float>& mic, size_t lag,
                     double& refVariance) {
  const size_t end = mic.size();
  const size_t begin = end - std::min(EchoDelayEstimator::kWindowFrames, end - lag);
  double sr = 0, sm = 0, srr = 0, smm = 0, srm = 0;
  for (size_t k = begin; k < end; ++k) {
    double r = ref[k - lag];
    double m = mic[k];
    sr += r;
    sm += m;
    srr += r * r;
    smm += m * m;
    srm += r * m;
  }
  const auto n = static_cast<double>(end - begin);
  double vr = srr / n - (sr / n) * (sr / n);
  double vm = smm / n - (sm / n) * (sm / n);
  refVariance = vr;
  if (vr <= 0 || vm <= 0) return 0.0;
  return (srm / n - (sr / n) * (sm / n)) / std::sqrt(vr * vm);
}

}  // namespace

void EchoDelayEstimator::add(const float* reference, const float* mic, size_t samples) {
  pushBounded(reference_, logEnergy(reference, samples));
  pushBounded(mic_, logEnergy(mic, samples));
}

std::optional<size_t> EchoDelayEstimator::lagFrames() {
  double match = 0.0;
  const std::optional<size_t> lag = bestMatch(match);
  const bool near = lag && lastClear_ && *lag + 1 >= *lastClear_ && *lag <= *lastClear_ + 1;
  clearInARow_ = !lag ? 0 : near ? clearInARow_ + 1 : 1;
  lastClear_ = lag;
  const bool trusted = !taken_ || match >= kCertainMatch || clearInARow_ >= kClearInARow;
  if (!lag || !trusted) return std::nullopt;
  taken_ = true;
  return lag;
}

std::optional<size_t> EchoDelayEstimator::bestMatch(double& match) const {
  double best = kClearMatch;
  std::optional<size_t> bestLag;
  for (size_t lag = 0; lag <= kMaxLagFrames && lag + kMinWindowFrames <= mic_.size(); ++lag) {
    double refVariance = 0.0;
    double c = correlationAt(reference_, mic_, lag, refVariance);
    if (refVariance >= kMinVarianceDb2 && c > best) {
      best = c;
      bestLag = lag;
    }
  }
  match = best;
  return bestLag;
}

void EchoDelayEstimator::reset() {
  restart();
  taken_ = false;
}

void EchoDelayEstimator::restart() {
  lastClear_.reset();
  clearInARow_ = 0;
  reference_.clear();
  mic_.clear();
}

}  // namespace mivex
