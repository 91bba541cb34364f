/*
 * Formats doubles and float samples as text, with to_chars for the shortest form and snprintf for
 * a fixed number of digits.
 */
#include "core/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace mivex {

std::string formatShortest(double value) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  std::string text(buf, ec == std::errc() ? end : buf);
  // Infinity and NaN keep their bare names; only a finite value without a point, such as 48000,
  // gains the ".0".
  if (std::isfinite(value) && text.find('.') == std::string::npos) text += ".0";
  return text;
}

std::string formatFixed(double value, int digits) {
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.*f", digits, value);
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

std::string formatSampleList(const float* samples, int64_t count) {
  std::string list = "[";
  for (int64_t i = 0; i < count; ++i) {
    if (i > 0) list += ", ";
    list += "\"" + formatFixed(samples[i], 4) + "\"";
  }
  return list + "]";
}

}  // namespace mivex
