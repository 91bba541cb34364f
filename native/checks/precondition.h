#pragma once

#include <cstdio>
#include <cstdlib>

// MIVEX_EXPECTS(condition) ends the process when a caller broke a stated rule. On in
// debug builds and in sanitizer builds (which define MIVEX_CHECK_PRECONDITIONS, as
// their RelWithDebInfo defines NDEBUG); elsewhere the condition is not evaluated.
#if !defined(NDEBUG) || defined(MIVEX_CHECK_PRECONDITIONS)
#define MIVEX_EXPECTS(condition) \
  ((condition) ? void(0) : ::mivex::preconditionFailed(#condition, __FILE__, __LINE__))
#else
#define MIVEX_EXPECTS(condition) void(sizeof(condition))
#endif

namespace mivex {

[[noreturn]] inline void preconditionFailed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: precondition failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace mivex
