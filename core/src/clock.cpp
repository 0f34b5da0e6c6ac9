#include "clock.h"

#include <time.h>

#include <chrono>

namespace norvale::clock {

uint64_t OsBootClock::now_ms() const {
  // CLOCK_BOOTTIME keeps counting while the machine sleeps, so a wake shows as a long gap.
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1'000'000u;
}

int64_t OsWallClock::now_unix_ms() const {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  // Before the epoch tv_sec is negative and tv_nsec still counts forward: measure the distance
  // to the epoch and negate it, so 1.5 s before gives -1500.
  if (ts.tv_sec >= 0) return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
  int64_t total_ns = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
  return -((-total_ns) / 1'000'000);
}

}  // namespace norvale::clock
