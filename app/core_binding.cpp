#include "core_binding.h"

namespace norvale::app {

uint64_t ShellBootClock::nowMs() { return nowMs(*platform::system_clocks()); }

uint64_t ShellBootClock::nowMs(const platform::Clocks& clocks) {
  // The boot clock starts at 0; a negative reading can only come from a broken clock.
  const int64_t ms = platform::boot_ms(clocks);
  return ms > 0 ? static_cast<uint64_t>(ms) : 0;
}

}  // namespace norvale::app
