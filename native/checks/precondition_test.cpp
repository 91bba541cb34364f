// Checked here whatever the build type, as a debug or sanitizer build checks.
#define MIVEX_CHECK_PRECONDITIONS 1
#include "precondition.h"

#include <gtest/gtest.h>

namespace mivex {
namespace {

int evenBytes(int size) {
  MIVEX_EXPECTS(size % 2 == 0);
  return size / 2;
}

TEST(Precondition, AKeptRuleGoesOnAndABrokenOneEndsNamingIt) {
  EXPECT_EQ(evenBytes(4), 2);
  EXPECT_DEATH(evenBytes(3), "precondition_test.cpp:[0-9]+: precondition failed: size % 2 == 0");
}

}  // namespace
}  // namespace mivex
