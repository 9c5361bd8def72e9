/*
 * Checks that the clock is plausible and decimal_text keeps a minus sign.
 */
#include "util/time.hpp"

#include <gtest/gtest.h>

namespace corvel::test {
namespace {

TEST(Clock, NowAndDecimal) {
  const auto t = now_ms();
  EXPECT_GT(t, 1700000000000);
  EXPECT_EQ(decimal_text(-42), "-42");
}

}  // namespace
}  // namespace corvel::test
