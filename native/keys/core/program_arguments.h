#pragma once

#include <optional>
#include <string>

namespace mivex {

// What a command line other than the empty one prints, and the exit status.
struct KeysReply {
  std::string out;  // standard output
  std::string err;  // standard error
  int status = 0;
};

// --help and --version print on standard output, status 0; anything else gives
// the usage line on standard error, status 2. Nothing without arguments: the
// tool runs, as it does for a host.
std::optional<KeysReply> keysArgumentsReply(int argc, const char* const* argv);

}  // namespace mivex
