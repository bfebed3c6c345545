/*
 * Checks GuardBuffer from both sides: several sizes are filled and read back at both ends, and a
 * read one byte outside either guarded edge must kill the process.
 */
#include "testing/guard_buffer.h"

#include <gtest/gtest.h>

namespace testing_support {
namespace {

TEST(GuardBuffer, WholeRangeIsUsable) {
  // The last index is size - 1, so a size of 0 does not belong in this list.
  for (size_t size : {size_t{1}, size_t{7}, size_t{4096}, size_t{5000}}) {
    GuardBuffer buffer(size);
    buffer.fill(0xAB);
    EXPECT_EQ(buffer.data()[0], 0xAB);
    EXPECT_EQ(buffer.data()[size - 1], 0xAB);
  }
}

TEST(GuardBufferDeathTest, ReadingOneBytePastTheEndFaults) {
  // The threadsafe style runs the test binary afresh for the child instead of only forking.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        GuardBuffer buffer(100);
        volatile uint8_t v = buffer.data()[100];
        (void)v;
      },
      "");
}

TEST(GuardBufferDeathTest, GuardBeforeCatchesUnderRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        GuardBuffer buffer(100, true);
        volatile uint8_t v = buffer.data()[-1];
        (void)v;
      },
      "");
}

}  // namespace
}  // namespace testing_support
