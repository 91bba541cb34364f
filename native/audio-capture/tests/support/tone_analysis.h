/*
 * Makes test tones and measures how much of one is left after processing. A signal from sine goes
 * through the code under test, and fitTone then solves for the strength of one known frequency and
 * for what that frequency does not explain. Both take time as index over rate, so a fit needs the
 * rate of the samples it is given, not that of the source tone.
 */
#pragma once

#include <cmath>
#include <cstddef>
#include <vector>

namespace mivex::test {

inline std::vector<float> sine(double freq, double amplitude, double rate, size_t count,
                               size_t phaseOffset = 0) {
  std::vector<float> out(count);
  for (size_t i = 0; i < count; ++i) {
    out[i] = static_cast<float>(
        amplitude * std::sin(2.0 * M_PI * freq * static_cast<double>(i + phaseOffset) / rate));
  }
  return out;
}

// The least-squares fit of a sine of freq (plus a constant) to samples[from..].
struct ToneFit {
  double amplitude = 0.0;
  double residualRms = 0.0;  // what the fit leaves: noise, distortion, other tones
  double rms = 0.0;          // of everything
};

inline ToneFit fitTone(const std::vector<float>& samples, double freq, double rate, size_t from) {
  double ss = 0, sc = 0, cc = 0, s1 = 0, c1 = 0, ys = 0, yc = 0, y1 = 0, n = 0;
  for (size_t i = from; i < samples.size(); ++i) {
    double t = 2.0 * M_PI * freq * static_cast<double>(i) / rate;
    double s = std::sin(t), c = std::cos(t), y = samples[i];
    ss += s * s, sc += s * c, cc += c * c, s1 += s, c1 += c;
    ys += y * s, yc += y * c, y1 += y, n += 1;
  }
  ToneFit fit;
  // A from at or past the end leaves no samples, and returning here avoids the divisions by n
  // below.
  if (n == 0) return fit;
  // Normal equations for y = A sin + B cos + D, solved by Cramer's rule.
  double m[3][3] = {{ss, sc, s1}, {sc, cc, c1}, {s1, c1, n}};
  double r[3] = {ys, yc, y1};
  auto det = [](double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) -
           a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  // At freq 0 the sine sums are all zero and so is d, so the fit needs a real tone.
  double d = det(m);
  double x[3];
  for (int k = 0; k < 3; ++k) {
    double mk[3][3];
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) mk[i][j] = j == k ? r[i] : m[i][j];
    x[k] = det(mk) / d;
  }
  double residual = 0, total = 0;
  for (size_t i = from; i < samples.size(); ++i) {
    double t = 2.0 * M_PI * freq * static_cast<double>(i) / rate;
    double e = samples[i] - (x[0] * std::sin(t) + x[1] * std::cos(t) + x[2]);
    residual += e * e;
    total += double(samples[i]) * samples[i];
  }
  // Parts of 0.3 and 0.4 give 0.5, so a delay that only shifts the phase leaves the amplitude as
  // it was.
  fit.amplitude = std::hypot(x[0], x[1]);
  fit.residualRms = std::sqrt(residual / n);
  fit.rms = std::sqrt(total / n);
  return fit;
}

inline double decibels(double ratio) {
  return 20.0 * std::log10(ratio);
}

}  // namespace mivex::test
