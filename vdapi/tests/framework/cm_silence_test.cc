// The watch over the central manager's silence: when a run of failed
// attempts reaches cmRecovery, and how often.
#include <gtest/gtest.h>

#include "vdapi/framework/cm_silence.h"

namespace {

TEST(CmSilence, CallsOnlyPastTheLimitAndThenOncePerInterval) {
  vd::CmSilence w(0);
  int secs = -1;
  EXPECT_FALSE(w.attempt(true, 1000, 10, &secs));  // last success at 1 s
  EXPECT_FALSE(w.attempt(false, 5000, 10, &secs));  // the run starts at 5 s
  EXPECT_FALSE(w.attempt(false, 15000, 10, &secs));  // exactly at the limit: nothing
  EXPECT_TRUE(w.attempt(false, 15001, 10, &secs));
  EXPECT_EQ(secs, 15);  // 14.001 s, rounded up
  EXPECT_FALSE(w.attempt(false, 20000, 10, &secs));  // within the next interval
  EXPECT_TRUE(w.attempt(false, 25001, 10, &secs));
  EXPECT_EQ(secs, 25);
}

TEST(CmSilence, ASuccessEndsTheRun) {
  vd::CmSilence w(0);
  int secs = -1;
  EXPECT_FALSE(w.attempt(false, 0, 2, &secs));
  EXPECT_FALSE(w.attempt(true, 1500, 2, &secs));
  EXPECT_FALSE(w.attempt(false, 3000, 2, &secs));  // a new run from 3 s
  EXPECT_FALSE(w.attempt(false, 4900, 2, &secs));
  EXPECT_TRUE(w.attempt(false, 5100, 2, &secs));
  EXPECT_EQ(secs, 4);
}

// A run that starts at the last success: the first due call names more
// than the limit, so a daemon that reports only silences above the limit
// does not drop it.
TEST(CmSilence, TheFirstDueCallNamesMoreThanTheLimit) {
  vd::CmSilence w(0);
  int secs = -1;
  EXPECT_FALSE(w.attempt(false, 0, 2, &secs));
  EXPECT_FALSE(w.attempt(false, 2000, 2, &secs));
  EXPECT_TRUE(w.attempt(false, 2001, 2, &secs));
  EXPECT_EQ(secs, 3);
}

}  // namespace
