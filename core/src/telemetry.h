// The engine's one sink for named counters and keyed, rate-limited events. Counters leave the
// core only through flush_counters ("health.counters"); events go to the host through the
// delegate passed on each call. No lock: the engine's owner serialises access.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "types.h"

namespace norvale::telemetry {

inline constexpr uint64_t kEventWindowMs = 5'000;

struct KeyState {
  std::optional<uint64_t> last_emit_ms;
  uint32_t suppressed = 0;
};

class Telemetry {
 public:
  void count(const std::string& name, uint64_t n = 1);
  uint64_t counter(const std::string& name) const;
  void event(ShellDelegate& delegate, const std::string& key, std::string message, uint64_t now_ms);
  void flush_counters(ShellDelegate& delegate, uint64_t now_ms);
  void ladder_event(ShellDelegate& delegate, const std::string& trigger, uint32_t rungs, bool recovered,
                    uint64_t recovery_ms, uint64_t generation, uint64_t now_ms);

 private:
  std::unordered_map<std::string, KeyState> keys_;
  std::unordered_map<std::string, uint64_t> counters_;
};

}  // namespace norvale::telemetry
