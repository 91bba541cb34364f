#pragma once

#include <string>

namespace mivex {

// Shortest decimal text that reads back as the same double, with ".0" after a
// whole number: 48000 gives "48000.0", 44100.5 gives "44100.5".
std::string formatShortest(double value);

// printf's "%.<digits>f" of the value.
std::string formatFixed(double value, int digits);

}  // namespace mivex
