#include "telemetry.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "clock.h"

namespace norvale::telemetry {

void Telemetry::count(std::string_view name, uint64_t n) {
  if (auto it = counters_.find(name); it != counters_.end()) {
    it->second += n;
  } else {
    counters_.emplace(std::string(name), n);
  }
}

uint64_t Telemetry::counter(std::string_view name) const {
  auto it = counters_.find(name);
  return it == counters_.end() ? 0 : it->second;
}

void Telemetry::event(ShellDelegate& delegate, const std::string& key, std::string message,
                      uint64_t now_ms) {
  KeyState& state = keys_[key];
  // The window runs from the last delivery, so a steady stream still gets one event per window.
  // A clock reading earlier than that delivery counts as no time passed.
  if (state.last_emit_ms && clock::elapsed(now_ms, *state.last_emit_ms) < kEventWindowMs) {
    ++state.suppressed;
    return;
  }
  uint32_t held_back = state.suppressed;
  state.suppressed = 0;
  state.last_emit_ms = now_ms;
  delegate.emit_event(TelemetryEvent{key, std::move(message), held_back, now_ms});
}

void Telemetry::flush_counters(ShellDelegate& delegate, uint64_t now_ms) {
  if (counters_.empty()) return;
  Counters taken;
  taken.swap(counters_);

  std::vector<std::string> items;
  items.reserve(taken.size());
  for (const auto& [name, value] : taken) items.push_back(name + "=" + std::to_string(value));
  // Sorting the whole "name=value" text (not the name) puts "a.b=1" before "a=3".
  std::sort(items.begin(), items.end());

  std::string message;
  for (const auto& item : items) {
    if (!message.empty()) message += ' ';
    message += item;
  }
  delegate.emit_event(TelemetryEvent{"health.counters", std::move(message), 0, now_ms});
}

void Telemetry::ladder_event(ShellDelegate& delegate, const std::string& trigger, uint32_t rungs,
                             bool recovered, uint64_t recovery_ms, uint64_t generation,
                             uint64_t now_ms) {
  std::string message = "trigger=" + trigger + " rungs=" + std::to_string(rungs) +
                        " recovered=" + (recovered ? "true" : "false") +
                        " recovery_ms=" + std::to_string(recovery_ms) +
                        " generation=" + std::to_string(generation);
  delegate.emit_event(TelemetryEvent{"ladder.run", std::move(message), 0, now_ms});
}

}  // namespace norvale::telemetry
