/*
 * Implements the conversions between Date and Unix time and the clock sources. SystemClocks reads
 * the system clock for wall time and CLOCK_BOOTTIME and CLOCK_MONOTONIC directly; VirtualClocks
 * keeps its three values under one mutex and moves them only through advance, set_wall and
 * sleep_machine, each of which notifies on_change listeners after releasing the lock.
 */
#include "platform/clocks.h"

#include <time.h>

#include "platform/fatal.h"

namespace norvale::app::platform {

using namespace std::chrono;

// floor rounds toward earlier times, so a Date 1 ns before the epoch gives -1, not 0.
int64_t unix_ms(Date date) { return floor<milliseconds>(date.time_since_epoch()).count(); }

Date date_from_unix_ms(int64_t ms) { return Date(duration_cast<Date::duration>(milliseconds(ms))); }

double unix_seconds(Date date) { return duration<double>(date.time_since_epoch()).count(); }

Date date_from_unix_seconds(double seconds) {
  // 9.2e18 ns is just inside int64; the cast of a larger value would be undefined.
  constexpr double limit = 9.2e9;
  // NaN is the only value unequal to itself; it becomes the epoch.
  if (!(seconds == seconds)) return Date{};
  // For example 1e10 seconds saturates to 9.2e18 ns instead of reaching the overflowing cast.
  if (seconds >= limit) return Date(Date::duration(static_cast<Date::rep>(limit * 1e9)));
  if (seconds <= -limit) return Date(Date::duration(static_cast<Date::rep>(-limit * 1e9)));
  return Date(duration_cast<Date::duration>(duration<double>(seconds)));
}

Subscription Clocks::on_change(std::function<void()>) const { return Subscription(); }

int64_t boot_ms(const Clocks& clocks) { return duration_cast<milliseconds>(clocks.boot_now()).count(); }

namespace {

Nanos read_clock(clockid_t id) {
  timespec ts{};
  clock_gettime(id, &ts);
  return seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec);
}

}  // namespace

Date SystemClocks::wall_now() const { return system_clock::now(); }
Nanos SystemClocks::boot_now() const { return read_clock(CLOCK_BOOTTIME); }
Nanos SystemClocks::monotonic_now() const { return read_clock(CLOCK_MONOTONIC); }

std::shared_ptr<const Clocks> system_clocks() {
  // A function-local static, created on the first call and shared by every caller.
  static const auto clocks = std::make_shared<const SystemClocks>();
  return clocks;
}

VirtualClocks::Start VirtualClocks::default_start() {
  return Start{Date(sys_days(year(2025) / January / 31) + hours(8)), hours(1), hours(1)};
}

VirtualClocks::VirtualClocks(Start start) : wall_(start.wall), boot_(start.boot), monotonic_(start.monotonic) {}

Date VirtualClocks::wall_now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Nanos VirtualClocks::boot_now() const {
  std::lock_guard lock(mu_);
  return boot_;
}

Nanos VirtualClocks::monotonic_now() const {
  std::lock_guard lock(mu_);
  return monotonic_;
}

Subscription VirtualClocks::on_change(std::function<void()> listener) const { return listeners_.add(std::move(listener)); }

void VirtualClocks::advance(Nanos by) {
  // Checked before the lock is taken, so a negative step changes no clock.
  if (by < Nanos::zero()) fatal("virtual time cannot run backwards");
  {
    std::lock_guard lock(mu_);
    wall_ += duration_cast<Date::duration>(by);
    boot_ += by;
    monotonic_ += by;
  }
  // Notified outside the lock: a listener that reads the clocks takes mu_ again, which would
  // deadlock on this non-recursive mutex if it were still held.
  listeners_.notify();
}

void VirtualClocks::set_wall(Date wall) {
  {
    std::lock_guard lock(mu_);
    wall_ = wall;
  }
  listeners_.notify();
}

void VirtualClocks::sleep_machine(Nanos by) {
  if (by < Nanos::zero()) fatal("virtual time cannot run backwards");
  {
    std::lock_guard lock(mu_);
    wall_ += duration_cast<Date::duration>(by);
    boot_ += by;
  }
  listeners_.notify();
}

}  // namespace norvale::app::platform
