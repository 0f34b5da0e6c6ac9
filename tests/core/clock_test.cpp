/*
 * Tests the clock types: boot time never goes backwards over repeated reads, copies of a simulated
 * clock read and write one shared value, wall time is past a fixed point, and elapsed clamps at
 * zero.
 */
#include "clock.h"

#include <gtest/gtest.h>

namespace norvale::clock {
namespace {

TEST(ClockTest, BootClockNeverDecreases) {
  OsBootClock c;
  uint64_t prev = c.now_ms();
  for (int i = 0; i < 1000; ++i) {
    uint64_t now = c.now_ms();
    EXPECT_GE(now, prev);
    prev = now;
  }
}

TEST(ClockTest, SimClockCopiesShareOneValue) {
  SimClock a(5);
  SimClock b = a;
  b.set(1000);
  EXPECT_EQ(a.now_ms(), 1000u);
  EXPECT_EQ(b.now_ms(), 1000u);
  SimWallClock w(7);
  SimWallClock w2 = w;
  w2.set(9);
  EXPECT_EQ(w.now_unix_ms(), 9);
}

TEST(ClockTest, WallClockIsAfterTheEpoch) {
  OsWallClock w;
  EXPECT_GT(w.now_unix_ms(), 1'600'000'000'000);  // any machine running this is past 2020
}

TEST(ClockTest, ElapsedSaturates) {
  EXPECT_EQ(elapsed(10, 4), 6u);
  // The start lies after the end, and 4 minus 10 would wrap an unsigned value, so the result is
  // zero.
  EXPECT_EQ(elapsed(4, 10), 0u);
}

}  // namespace
}  // namespace norvale::clock
