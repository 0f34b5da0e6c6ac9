#include "health.h"

#include <algorithm>

#include "clock.h"

namespace norvale::health {

namespace {

// The effective start of a condition: never before the grace period ends.
uint64_t effective(uint64_t since, uint64_t grace_until) { return std::max(since, grace_until); }

}  // namespace

bool WedgeDetector::is_wedged(uint64_t now, bool enabled) const {
  if (!enabled) return false;
  bool unserved = unserved_count != 0 && unserved_since &&
                  clock::elapsed(now, effective(*unserved_since, grace_until)) >= kWedgeAfterMs;
  bool stalled = stall_since && clock::elapsed(now, effective(*stall_since, grace_until)) >= kWedgeAfterMs;
  return unserved || stalled;
}

std::optional<uint64_t> WedgeDetector::wedge_deadline() const {
  std::optional<uint64_t> best;
  auto consider = [&](const std::optional<uint64_t>& since) {
    if (!since) return;
    uint64_t at = effective(*since, grace_until) + kWedgeAfterMs;
    if (!best || at < *best) best = at;
  };
  consider(unserved_since);
  consider(stall_since);
  return best;
}

std::string_view rung_name(Rung rung) {
  switch (rung) {
    case Rung::ReopenTransports: return "ReopenTransports";
    case Rung::RebuildSockets: return "RebuildSockets";
    case Rung::RebuildTun: return "RebuildTun";
    case Rung::RestartService: return "RestartService";
  }
  return "ReopenTransports";
}

uint64_t ProbeScheduler::fail_open_deadline(uint64_t now) const {
  if (!fail_open_reprobe_at) return now;
  return std::max(*fail_open_reprobe_at + kReprobeSpacingMs, now);
}

uint64_t ProbeScheduler::advisory_recheck_deadline(uint64_t now) const {
  if (!advisory_recheck_at) return now;
  return *advisory_recheck_at + kReprobeSpacingMs;
}

std::optional<uint64_t> ProbeScheduler::suspicious_idle_deadline(bool path_usable, bool awake, bool non_dns_seen,
                                                                 uint64_t non_dns_at, bool query_seen,
                                                                 uint64_t last_query_at) const {
  if (!path_usable || !awake || !non_dns_seen || !query_seen) return std::nullopt;
  uint64_t d = last_query_at + kSuspiciousIdleMs;
  if (fail_open_reprobe_at) d = std::max(d, *fail_open_reprobe_at + kReprobeSpacingMs);
  if (d < non_dns_at + kSuspiciousIdleMs) return d;
  return std::nullopt;
}

}  // namespace norvale::health
