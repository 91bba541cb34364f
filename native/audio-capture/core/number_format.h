#pragma once

#include <cstdint>
#include <string>

namespace mivex {

// Shortest decimal text that reads back as the same double, with ".0" after a
// whole number: 48000 gives "48000.0", 44100.5 gives "44100.5".
std::string formatShortest(double value);

// printf's "%.<digits>f" of the value.
std::string formatFixed(double value, int digits);

// The samples as a list of quoted "%.4f" values: ["0.0012", "-0.0034"]; "[]" when empty.
std::string formatSampleList(const float* samples, int64_t count);

}  // namespace mivex
