/*
 * Unit tests for the health module's wedge detection, repair ladder and probe scheduling, checking
 * exact millisecond deadlines. WedgeDetector cases pin when an unserved backlog or a delivery
 * stall counts as a wedge once the grace period ends, and how the cause is summarised.
 * RepairLadder cases drive a run through its rungs with escalate, the restart throttle with
 * on_destructive_rung, and the throttle's text round trip through export_throttle and
 * seed_throttle. ProbeScheduler cases check the fail-open, advisory and suspicious-idle deadlines.
 */
#include "health.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace norvale::health {
namespace {

TEST(WedgeDetector, NothingIsAWedgeBeforeTheGraceEnds) {
  WedgeDetector w;
  w.grace_until = 30'000;  // created at 0
  w.unserved_since = 1'000;
  w.unserved_count = 2;
  // The unserved condition is timed from the later of unserved_since and grace_until, so 30,000 +
  // 8,000 = 38,000 is the first wedged instant. A false second argument never reports a wedge.
  EXPECT_FALSE(w.is_wedged(37'999, true));
  EXPECT_TRUE(w.is_wedged(38'000, true));
  EXPECT_FALSE(w.is_wedged(38'000, false));
  EXPECT_EQ(w.wedge_deadline(), 38'000u);
  w.unserved_count = 0;  // the time alone is not a wedge
  EXPECT_FALSE(w.is_wedged(100'000, true));

  // The stall condition uses the same 8,000 ms span: 50,000 + 8,000 = 58,000.
  w.stall_since = 50'000;
  EXPECT_FALSE(w.is_wedged(57'999, true));
  EXPECT_TRUE(w.is_wedged(58'000, true));
  EXPECT_EQ(w.wedge_deadline(), 38'000u);  // the earlier condition; the count is not consulted
  w.unserved_since.reset();
  // wedge_deadline takes the earlier of the two conditions, and once unserved_since is cleared
  // only the stall remains.
  EXPECT_EQ(w.wedge_deadline(), 58'000u);
}

TEST(WedgeDetector, CauseSummary) {
  WedgeDetector w;
  w.grace_until = 30'000;
  EXPECT_EQ(w.cause_summary(40'000), "none");
  w.unserved_since = 35'000;
  // The unserved part is left out while unserved_count is zero, even if unserved_since is set.
  EXPECT_EQ(w.cause_summary(40'000), "none");  // no count
  w.unserved_count = 4;
  EXPECT_EQ(w.cause_summary(40'000), "unserved=4 unserved_age_ms=5000");
  w.stall_since = 10'000;  // counted from the grace end
  EXPECT_EQ(w.cause_summary(40'000), "unserved=4 unserved_age_ms=5000 delivery_stall_ms=10000");
  w.unserved_since.reset();
  // Before the grace period ends the stall age clamps to zero instead of going negative.
  EXPECT_EQ(w.cause_summary(20'000), "delivery_stall_ms=0");
}

TEST(RepairLadder, AWedgeThatNeverClearsClimbsEveryRungThenIsExhausted) {
  RepairLadder l;
  l.begin_run(100'000);
  EXPECT_EQ(l.generation, 1u);
  EXPECT_EQ(l.rungs, 1u);
  EXPECT_EQ(l.state, RunState::Running);
  // Rungs are 4,000 ms apart. A call carrying a generation other than the current run's is
  // ignored.
  EXPECT_EQ(l.escalate(1, 103'999, true), LadderStep(Ignored{}));  // too early
  EXPECT_EQ(l.escalate(2, 104'000, true), LadderStep(Ignored{}));  // another run
  EXPECT_EQ(l.escalate(1, 104'000, true), LadderStep(Climb{Rung::RebuildSockets}));
  EXPECT_EQ(l.escalate(1, 108'000, true), LadderStep(Climb{Rung::RebuildTun}));
  EXPECT_EQ(l.escalate(1, 112'000, true), LadderStep(Climb{Rung::RestartService}));
  // Exhausted carries the rung count, 4, and the run's length, 116,000 - 100,000 = 16,000.
  EXPECT_EQ(l.escalate(1, 116'000, true), LadderStep(Exhausted{4, 16'000}));
  EXPECT_EQ(l.state, RunState::Idle);
  EXPECT_EQ(l.ended_at, 116'000u);
  // next_allowed is 116,000 + 30,000, and the back-off then doubles to 60,000.
  EXPECT_EQ(l.next_allowed, 146'000u);  // no restart rung ran, so the exhausted run pays
  EXPECT_EQ(l.backoff, 60'000u);
  EXPECT_EQ(l.escalate(1, 200'000, true), LadderStep(Ignored{}));  // idle
}

TEST(RepairLadder, AClearedWedgeEndsTheRunWithoutDoublingTheBackoff) {
  RepairLadder l;
  l.begin_run(0);
  // Cleared reports one rung and 4,000 ms. next_allowed becomes 4,000 + 30,000 and the back-off is
  // not doubled.
  EXPECT_EQ(l.escalate(1, 4'000, false), LadderStep(Cleared{1, 4'000}));
  EXPECT_EQ(l.next_allowed, 34'000u);
  EXPECT_EQ(l.backoff, 30'000u);

  // After a restart rung the back-off was already applied: ending moves nothing more.
  l.begin_run(40'000);
  // A restart inside a run sets RestartIssued and applies the back-off at once: 40,000 + 30,000,
  // then doubling to 60,000.
  EXPECT_TRUE(l.on_destructive_rung(40'000));
  EXPECT_EQ(l.state, RunState::RestartIssued);
  EXPECT_EQ(l.next_allowed, 70'000u);
  EXPECT_EQ(l.backoff, 60'000u);
  EXPECT_EQ(l.escalate(2, 44'000, false), LadderStep(Cleared{1, 4'000}));
  EXPECT_EQ(l.next_allowed, 70'000u);
  EXPECT_EQ(l.backoff, 60'000u);
}

TEST(RepairLadder, ThreeRestartsPerWindowAndTheBackoffDoublesToItsCeiling) {
  RepairLadder l;
  const uint64_t t = 5'000'000;
  EXPECT_TRUE(l.on_destructive_rung(t));
  EXPECT_EQ(l.window_start, t);
  EXPECT_EQ(l.restart_count, 1u);
  EXPECT_TRUE(l.on_destructive_rung(t + 1));
  EXPECT_TRUE(l.on_destructive_rung(t + 2));
  // Only three restarts fit in a 1,800,000 ms window. The fourth, one millisecond before the
  // window ends, is refused.
  EXPECT_FALSE(l.on_destructive_rung(t + 1'799'999));
  EXPECT_EQ(l.restart_count, 3u);
  // Even when refused, next_allowed advances by the current back-off of 240,000, and the back-off
  // doubles to 480,000.
  EXPECT_EQ(l.next_allowed, t + 1'799'999 + 240'000);  // refused, yet the back-off applies
  EXPECT_EQ(l.backoff, 480'000u);
  EXPECT_EQ(l.state, RunState::Idle);  // no run: the state stays
  EXPECT_TRUE(l.on_destructive_rung(t + 1'800'000));
  EXPECT_EQ(l.window_start, t + 1'800'000);
  EXPECT_EQ(l.restart_count, 1u);
  // The doubling would give 960,000, but the ceiling is 600,000.
  EXPECT_EQ(l.backoff, 600'000u);
  l.on_destructive_rung(t + 1'800'001);
  EXPECT_EQ(l.backoff, 600'000u);
}

TEST(RepairLadder, AnHourWithoutRunsForgivesTheBackoff) {
  RepairLadder l;
  l.backoff = 240'000;
  l.begin_run(1'000);  // no run has ended yet: nothing to forgive
  EXPECT_EQ(l.backoff, 240'000u);
  l.end_run(2'000, false);
  // 59 minutes after the last run ended is too soon to reset the back-off.
  l.begin_run(2'000 + 59 * 60'000);
  EXPECT_EQ(l.backoff, 240'000u);
  l.end_run(10'000'000, false);
  // A full 3,600,000 ms since ended_at resets the back-off to its 30,000 floor. Each begin_run
  // raised generation, hence 3.
  l.begin_run(10'000'000 + 3'600'000);
  EXPECT_EQ(l.backoff, 30'000u);
  EXPECT_EQ(l.generation, 3u);
}

TEST(RepairLadder, RearmEvidenceOnlyDelaysARunningRun) {
  RepairLadder l;
  l.rearm_evidence(50'000);
  // While no run is active, rearm_evidence does nothing.
  EXPECT_EQ(l.next_rung_at, 0u);
  l.begin_run(10'000);
  l.rearm_evidence(12'000);
  EXPECT_EQ(l.next_rung_at, 16'000u);
  // The rung timer is pushed to now + 4,000 but never pulled earlier: 15,000 would precede 16,000.
  l.rearm_evidence(11'000);
  EXPECT_EQ(l.next_rung_at, 16'000u);
}

struct SeedCase {
  const char* text;
  uint64_t now;
  bool changes;
  uint32_t restart_count = 0;
  uint64_t window_start = 0;
  uint64_t backoff = 0;
  uint64_t next_allowed = 0;
};

TEST(RepairLadder, SeedThrottle) {
  const SeedCase cases[] = {
      {"1|7|100|10|999999999", 1'000, true, 3, 100, 30'000, 601'000},
      {"1|+2|0|700000|0|extra", 0, true, 2, 0, 600'000, 0},
      {"1|1|5000|60000|9000", 5'000, true, 1, 5'000, 60'000, 9'000},
      {"1|1|5000|60000|9000", 4'000, false},  // the window starts in the future
      {"2|0|0|30000|0", 0, false},
      {"1|0|0|30000", 0, false},
      {"1|0|0|abc|0", 0, false},
      {"1|0|0||0", 0, false},
      {"1|-1|0|30000|0", 0, false},
      {"1|+|0|30000|0", 0, false},
      {"1|++1|0|30000|0", 0, false},
      {"1|1 |0|30000|0", 0, false},
      {"1|4294967296|0|30000|0", 0, false},   // does not fit 32 bits
      {"1|4294967295|0|30000|0", 0, true, 3, 0, 30'000, 0},
      {"1|0|0|18446744073709551616|0", 0, false},  // does not fit 64 bits
      {"01|0|0|30000|0", 0, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    RepairLadder l;
    l.seed_throttle(c.text, c.now);
    // A rejected text leaves the default throttle untouched.
    if (!c.changes) {
      EXPECT_EQ(l.export_throttle(), "1|0|0|30000|0");
      continue;
    }
    EXPECT_EQ(l.restart_count, c.restart_count);
    EXPECT_EQ(l.window_start, c.window_start);
    EXPECT_EQ(l.backoff, c.backoff);
    EXPECT_EQ(l.next_allowed, c.next_allowed);
    EXPECT_EQ(l.generation, 0u);
    EXPECT_EQ(l.state, RunState::Idle);
  }
}

TEST(RepairLadder, ExportedThrottleSeedsAnEqualLadder) {
  RepairLadder a;
  EXPECT_EQ(a.export_throttle(), "1|0|0|30000|0");
  a.on_destructive_rung(9'000'000);
  a.on_destructive_rung(9'000'500);
  // After two restarts the back-off is 120,000 and next_allowed is 9,000,500 + 60,000.
  EXPECT_EQ(a.export_throttle(), "1|2|9000000|120000|9060500");
  RepairLadder b;
  b.seed_throttle(a.export_throttle(), 9'001'000);
  EXPECT_EQ(b.export_throttle(), a.export_throttle());
}

TEST(ProbeScheduler, Deadlines) {
  ProbeScheduler p;
  EXPECT_EQ(p.fail_open_deadline(500), 500u);
  EXPECT_EQ(p.advisory_recheck_deadline(500), 500u);
  p.fail_open_reprobe_at = 1'000;
  p.advisory_recheck_at = 2'000;
  // With a reprobe time set, the deadline is that time plus 60,000, but never earlier than now.
  EXPECT_EQ(p.fail_open_deadline(500), 61'000u);
  EXPECT_EQ(p.fail_open_deadline(70'000), 70'000u);
  // The advisory deadline is not raised to now: 2,000 + 60,000 stays 62,000.
  EXPECT_EQ(p.advisory_recheck_deadline(70'000), 62'000u);

  ProbeScheduler idle;
  EXPECT_EQ(idle.suspicious_idle_deadline(true, true, true, 100'000, true, 50'000), 230'000u);
  EXPECT_FALSE(idle.suspicious_idle_deadline(true, false, true, 100'000, true, 50'000));
  EXPECT_FALSE(idle.suspicious_idle_deadline(true, true, true, 40'000, true, 50'000));  // traffic stops first
  idle.fail_open_reprobe_at = 200'000;
  // A pending fail-open reprobe moves the idle deadline to its own deadline, 200,000 + 60,000.
  EXPECT_EQ(idle.suspicious_idle_deadline(true, true, true, 100'000, true, 50'000), 260'000u);
  EXPECT_FALSE(idle.suspicious_idle_deadline(true, true, true, 70'000, true, 50'000));
}

}  // namespace
}  // namespace norvale::health
