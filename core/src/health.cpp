/*
 * Implements the engine's wedge detection, repair ladder and probe timing as arithmetic over
 * boot-clock times that the caller passes in. WedgeDetector measures each open condition from the
 * later of its own start and grace_until. RepairLadder goes from Idle to Running through
 * begin_run; escalate then climbs a rung, ends the run as Cleared or Exhausted, or ignores stale
 * and early checks, and on_destructive_rung moves a run to RestartIssued. end_run,
 * on_destructive_rung and the export/seed text pair share the throttle fields restart_count,
 * window_start, backoff and next_allowed. ProbeScheduler turns the times of the last probes into
 * the next deadlines.
 */
#include "health.h"

#include <algorithm>
#include <limits>
#include <vector>

#include "clock.h"

namespace norvale::health {

namespace {

// The effective start of a condition: never before the grace period ends.
uint64_t effective(uint64_t since, uint64_t grace_until) { return std::max(since, grace_until); }

// Clamps at the maximum instead of wrapping, so a now near the top of the range yields the maximum
// rather than a small, early time.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// Each call doubles and caps: 30000, 60000, 120000, 240000, 480000, then 960000 is cut to 600000
// and stays there.
uint64_t doubled_backoff(uint64_t backoff) { return std::min(saturating_add(backoff, backoff), kMaxBackoffMs); }

// An unsigned decimal: one optional leading '+', then one or more digits, no more than `max`.
std::optional<uint64_t> parse_unsigned(std::string_view text, uint64_t max) {
  // A lone "+" becomes empty here and is refused by the next check.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // value * 10 + digit stays within max only while value <= (max - digit) / 10. With max
    // 4294967295 and value 429496729, digit 5 passes to give 4294967295, while digit 6 gives a
    // bound of 429496728 and is refused.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

bool WedgeDetector::is_wedged(uint64_t now, bool enabled) const {
  if (!enabled) return false;
  // The unserved condition needs both a start time and a nonzero count, so a start left set after
  // the count went to 0 does not count.
  bool unserved = unserved_count != 0 && unserved_since &&
                  clock::elapsed(now, effective(*unserved_since, grace_until)) >= kWedgeAfterMs;
  bool stalled = stall_since && clock::elapsed(now, effective(*stall_since, grace_until)) >= kWedgeAfterMs;
  return unserved || stalled;
}

std::optional<uint64_t> WedgeDetector::wedge_deadline() const {
  std::optional<uint64_t> best;
  // Unlike is_wedged, this ignores unserved_count and the enabled flag, and it keeps the earlier
  // of the two deadlines.
  auto consider = [&](const std::optional<uint64_t>& since) {
    if (!since) return;
    // With since 10000 and grace_until 30000 the condition counts from 30000, so the deadline is
    // 38000.
    uint64_t at = effective(*since, grace_until) + kWedgeAfterMs;
    if (!best || at < *best) best = at;
  };
  consider(unserved_since);
  consider(stall_since);
  return best;
}

std::string WedgeDetector::cause_summary(uint64_t now) const {
  std::string text;
  if (unserved_since && unserved_count != 0) {
    text = "unserved=" + std::to_string(unserved_count) +
           " unserved_age_ms=" + std::to_string(clock::elapsed(now, effective(*unserved_since, grace_until)));
  }
  if (stall_since) {
    if (!text.empty()) text += ' ';
    text += "delivery_stall_ms=" + std::to_string(clock::elapsed(now, effective(*stall_since, grace_until)));
  }
  // "none" only when neither condition contributed any text.
  return text.empty() ? std::string("none") : text;
}

std::string_view rung_name(Rung rung) {
  switch (rung) {
    case Rung::ReopenTransports: return "ReopenTransports";
    case Rung::RebuildSockets: return "RebuildSockets";
    case Rung::RebuildTun: return "RebuildTun";
    case Rung::RestartService: return "RestartService";
  }
  // Reached only for a value outside the four enumerators.
  return "ReopenTransports";
}

void RepairLadder::begin_run(uint64_t now) {
  // ended_at 0 means no run has ended yet, so the first run never resets the back-off.
  if (ended_at != 0 && clock::elapsed(now, ended_at) >= kForgiveAfterMs) backoff = kInitialBackoffMs;
  // A new generation makes escalate ignore checks that were scheduled for an earlier run.
  ++generation;
  escalations = 0;
  next_rung_at = saturating_add(now, kRungSpacingMs);
  run_started_at = now;
  // Counts the first rung, which the caller takes itself.
  rungs = 1;
  state = RunState::Running;
}

void RepairLadder::end_run(uint64_t now, bool double_backoff) {
  const RunState old = state;
  state = RunState::Idle;
  ended_at = now;
  // A restart rung already moved next_allowed and doubled the back-off.
  if (old == RunState::Running) {
    // The pause uses the back-off from before doubling: the first run pauses 30000 ms, and the
    // next one 60000 ms.
    next_allowed = saturating_add(now, backoff);
    if (double_backoff) backoff = doubled_backoff(backoff);
  }
}

LadderStep RepairLadder::escalate(uint64_t g, uint64_t now, bool wedged) {
  // Ignored also covers a check that arrives before next_rung_at, that is, less than one rung
  // spacing after the last climb.
  if (state == RunState::Idle || g != generation || now < next_rung_at) return Ignored{};
  if (!wedged) {
    end_run(now, false);
    return Cleared{rungs, clock::elapsed(now, run_started_at)};
  }
  // Climbs give escalations 1, 2 and 3, which are RebuildSockets, RebuildTun and RestartService.
  // The fourth wedged check exhausts the run with rungs 4, and it doubles the back-off only if no
  // restart rung already did.
  if (escalations + 1 > 3) {
    end_run(now, true);
    return Exhausted{rungs, clock::elapsed(now, run_started_at)};
  }
  ++escalations;
  ++rungs;
  next_rung_at = saturating_add(now, kRungSpacingMs);
  return Climb{static_cast<Rung>(escalations)};
}

bool RepairLadder::on_destructive_rung(uint64_t now) {
  next_allowed = saturating_add(now, backoff);
  backoff = doubled_backoff(backoff);
  // An Idle ladder stays Idle, so a restart outside a run never looks like a running one.
  if (state != RunState::Idle) state = RunState::RestartIssued;
  // When the window has run out, this restart opens a new window as its first restart. Inside a
  // window, kMaxRestarts (3) restarts are granted and the fourth is refused. The back-off above is
  // applied even to a refused one.
  if (clock::elapsed(now, window_start) >= kRestartWindowMs) {
    window_start = now;
    restart_count = 1;
    return true;
  }
  if (restart_count >= kMaxRestarts) return false;
  ++restart_count;
  return true;
}

void RepairLadder::rearm_evidence(uint64_t now) {
  // std::max keeps a later next_rung_at, so this can only delay the next climb, never bring it
  // forward.
  if (state != RunState::Idle) next_rung_at = std::max(next_rung_at, saturating_add(now, kRungSpacingMs));
}

std::string RepairLadder::export_throttle() const {
  return "1|" + std::to_string(restart_count) + "|" + std::to_string(window_start) + "|" + std::to_string(backoff) +
         "|" + std::to_string(next_allowed);
}

void RepairLadder::seed_throttle(std::string_view text, uint64_t now) {
  // Only the first five pieces are looked at; later ones may come from a newer writer.
  std::vector<std::string_view> pieces;
  // Stops after five pieces, so the fifth keeps any further '|' text and a number with more bars
  // behind it fails to parse.
  while (pieces.size() < 5) {
    size_t bar = text.find('|');
    pieces.push_back(text.substr(0, bar));
    if (bar == std::string_view::npos) break;
    text.remove_prefix(bar + 1);
  }
  // The first piece is the format's version; any other value leaves the throttle untouched.
  if (pieces.size() < 5 || pieces[0] != "1") return;
  auto count = parse_unsigned(pieces[1], std::numeric_limits<uint32_t>::max());
  auto window = parse_unsigned(pieces[2], std::numeric_limits<uint64_t>::max());
  auto pause = parse_unsigned(pieces[3], std::numeric_limits<uint64_t>::max());
  auto next = parse_unsigned(pieces[4], std::numeric_limits<uint64_t>::max());
  if (!count || !window || !pause || !next) return;
  if (*window > now) return;  // written by another boot, or a broken store
  // A stored count above kMaxRestarts is lowered to 3.
  restart_count = static_cast<uint32_t>(std::min<uint64_t>(*count, kMaxRestarts));
  window_start = *window;
  backoff = std::clamp(*pause, kInitialBackoffMs, kMaxBackoffMs);
  // A stored next_allowed can hold off restarts no further than kMaxBackoffMs past now.
  next_allowed = std::min(*next, saturating_add(now, kMaxBackoffMs));
}

uint64_t ProbeScheduler::fail_open_deadline(uint64_t now) const {
  if (!fail_open_reprobe_at) return now;
  // Never in the past: a re-probe due before now is moved to now.
  return std::max(*fail_open_reprobe_at + kReprobeSpacingMs, now);
}

uint64_t ProbeScheduler::advisory_recheck_deadline(uint64_t now) const {
  if (!advisory_recheck_at) return now;
  // Unlike fail_open_deadline, this is not raised to now and can lie in the past.
  return *advisory_recheck_at + kReprobeSpacingMs;
}

std::optional<uint64_t> ProbeScheduler::suspicious_idle_deadline(bool path_usable, bool awake, bool non_dns_seen,
                                                                 uint64_t non_dns_at, bool query_seen,
                                                                 uint64_t last_query_at) const {
  if (!path_usable || !awake || !non_dns_seen || !query_seen) return std::nullopt;
  uint64_t d = last_query_at + kSuspiciousIdleMs;
  if (fail_open_reprobe_at) d = std::max(d, *fail_open_reprobe_at + kReprobeSpacingMs);
  // Fires only while non-DNS traffic is fresher than the queries. With last_query_at 0 and
  // non_dns_at 100000, d is 180000, which is below 280000, so it fires. With non_dns_at 0, 180000
  // is not below 180000, so there is no deadline.
  if (d < non_dns_at + kSuspiciousIdleMs) return d;
  return std::nullopt;
}

}  // namespace norvale::health
