// The application's time: three clocks behind one interface, injected into every component
// that reads time.
//   wall       calendar time (`Date`); it jumps when someone sets the machine's clock.
//   boot       time since boot that keeps counting while the machine sleeps (the boot clock the
//              core and the VPN session steps use).
//   monotonic  time since boot that stops while the machine sleeps; every timer of the runtime
//              and every "awake time" measurement runs on it.
// SystemClocks reads the machine. VirtualClocks is the tests' time: one value that moves only
// when a test moves it (normally through ManualMainLoop::advance), the three clocks tied to it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/observers.h"

namespace norvale::app::platform {

using Nanos = std::chrono::nanoseconds;
// Calendar time as the preferences and logs keep it.
using Date = std::chrono::system_clock::time_point;

// Milliseconds since 1970-01-01 UTC, rounded down; and back.
int64_t unix_ms(Date date);
Date date_from_unix_ms(int64_t ms);
// Seconds since 1970 as a floating-point number (the form stamps are stored in); and back,
// saturating at the ends of Date's range (about the years 1678 and 2262), NaN giving 1970.
double unix_seconds(Date date);
Date date_from_unix_seconds(double seconds);

class Clocks {
 public:
  virtual ~Clocks() = default;
  virtual Date wall_now() const = 0;
  virtual Nanos boot_now() const = 0;
  virtual Nanos monotonic_now() const = 0;
  // Virtual clocks move only when a test moves them: an executor waiting for a deadline waits
  // for on_change instead of a real time-out.
  virtual bool is_virtual() const { return false; }
  // Calls `listener` after every change of a virtual clock (on the changing thread); real
  // clocks hand back an empty subscription.
  virtual Subscription on_change(std::function<void()> listener) const;
};

// Boot-clock milliseconds, the unit the core and its policy commands take.
int64_t boot_ms(const Clocks& clocks);

class SystemClocks final : public Clocks {
 public:
  Date wall_now() const override;
  Nanos boot_now() const override;       // CLOCK_BOOTTIME
  Nanos monotonic_now() const override;  // CLOCK_MONOTONIC, the clock of std::chrono::steady_clock
};

// The process's one SystemClocks.
std::shared_ptr<const Clocks> system_clocks();

class VirtualClocks final : public Clocks {
 public:
  struct Start {
    Date wall;
    Nanos boot;
    Nanos monotonic;
  };
  // 2025-01-31T08:00:00Z, with the machine up (boot and monotonic) for one hour.
  static Start default_start();

  explicit VirtualClocks(Start start = default_start());

  Date wall_now() const override;
  Nanos boot_now() const override;
  Nanos monotonic_now() const override;
  bool is_virtual() const override { return true; }
  Subscription on_change(std::function<void()> listener) const override;

  // Moves all three clocks forward. Timers of a ManualMainLoop fire only through its
  // advance(); serial queues wake on every change.
  void advance(Nanos by);
  // The user sets the wall clock; boot and monotonic time do not move.
  void set_wall(Date wall);
  // The machine sleeps for `by`: wall and boot time move, monotonic time (and every timer)
  // does not.
  void sleep_machine(Nanos by);

 private:
  mutable std::mutex mu_;
  Date wall_;
  Nanos boot_;
  Nanos monotonic_;
  mutable ObserverList<> listeners_;
};

}  // namespace norvale::app::platform
