/*
 * Checks setting, clearing and testing single bits, and that indexes outside the vector are
 * refused.
 */
#include "common/bit_vector.h"

#include <gtest/gtest.h>

namespace {

TEST(BitVector, SetClearTestAcrossWords) {
  BitVector bits(64);
  EXPECT_EQ(bits.size(), 64);
  for (int i = 0; i < 64; i++) EXPECT_EQ(bits.test(i), 0);  // all clear
  // 31 and 32 lie on either side of a 32-bit boundary, 0 and 63 at the ends.
  for (int i : {0, 31, 32, 63}) EXPECT_EQ(bits.set(i), 0);
  for (int i = 0; i < 64; i++) EXPECT_EQ(bits.test(i), (i == 0 || i == 31 || i == 32 || i == 63) ? 1 : 0) << i;
  EXPECT_EQ(bits.clear(31), 0);
  EXPECT_EQ(bits.test(31), 0);
  EXPECT_EQ(bits.test(32), 1);
}

TEST(BitVector, OutsideIndexesAreRefused) {
  BitVector bits(40);
  for (int i : {-1, 40, 1000}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(bits.set(i), -1);
    EXPECT_EQ(bits.clear(i), -1);
    EXPECT_EQ(bits.test(i), 0);
  }
  // A negative size counts as 0, which leaves even index 0 outside.
  BitVector none(-5);
  EXPECT_EQ(none.size(), 0);
  EXPECT_EQ(none.set(0), -1);
}

}  // namespace
