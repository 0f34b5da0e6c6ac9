/*
 * Tests Telemetry against a RecordingDelegate host that keeps every delivered event. Each key is
 * delivered at most once per 5,000 ms, counted from its last delivery, and the events held back in
 * between are counted and carried on the next delivered one. Counters collect by name and flush as
 * one health.counters event that bypasses the limiter and empties the counters. Ladder events are
 * never held back.
 */
#include "telemetry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "support/recording_delegate.h"

namespace norvale::telemetry {
namespace {

using testing::RecordingDelegate;

class TelemetryTest : public ::testing::Test {
 protected:
  Telemetry t;
  RecordingDelegate host;
};

TEST_F(TelemetryTest, RateLimitWindowRunsFromLastDelivery) {
  struct Case {
    uint64_t at;
    bool delivered;
    uint32_t suppressed;
  };
  // 4,999 ms after a delivery is held back; 5,000 ms after it goes out carrying the count; a
  // reading from before the last delivery is held back too.
  const Case cases[] = {
      {10'000, true, 0}, {14'999, false, 0}, {15'000, true, 1},
      {9'000, false, 0}, {19'999, false, 0}, {20'000, true, 2},
  };
  size_t expected_events = 0;
  for (const Case& c : cases) {
    t.event(host, "sign_fail", "m" + std::to_string(c.at), c.at);
    if (c.delivered) ++expected_events;
    auto events = host.events_with_key("sign_fail");
    ASSERT_EQ(events.size(), expected_events) << "at " << c.at;
    if (c.delivered) {
      EXPECT_EQ(events.back(), (TelemetryEvent{"sign_fail", "m" + std::to_string(c.at), c.suppressed, c.at}));
    }
  }
}

TEST_F(TelemetryTest, SteadyStreamDeliversOneEventPerWindowCarryingFour) {
  // Readings every 1,000 ms go out only at 0, 5,000 and so on up to 55,000, which makes 12, and
  // each delivery after the first carries the four held since the one before.
  for (uint64_t now = 0; now < 60'000; now += 1'000) t.event(host, "portal_shape", "x", now);
  auto events = host.events();
  ASSERT_EQ(events.size(), 12u);
  for (size_t i = 0; i < events.size(); ++i) {
    EXPECT_EQ(events[i].at_ms, i * 5'000);
    EXPECT_EQ(events[i].suppressed, i == 0 ? 0u : 4u);
  }
}

TEST_F(TelemetryTest, KeysAreLimitedSeparately) {
  t.event(host, "sign_fail", "a", 1'000);
  t.event(host, "portal_shape", "b", 1'001);
  auto events = host.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].key, "portal_shape");
  EXPECT_EQ(events[1].suppressed, 0u);
}

TEST_F(TelemetryTest, FlushSortsWholeItemsAndRestartsCounters) {
  t.flush_counters(host, 1);
  EXPECT_TRUE(host.events().empty()) << "no counters, no event";

  t.count("floor_served", 3);
  t.count("floor_served.public");
  // A name counted by 0 still appears in the flush as answered.doq=0.
  t.count("answered.doq", 0);  // a name counted by 0 still exists
  EXPECT_EQ(t.counter("floor_served"), 3u);
  t.flush_counters(host, 42);
  ASSERT_EQ(host.events().size(), 1u);
  // Items sort by their whole "name=value" text, so floor_served.public=1 comes before
  // floor_served=3 because '.' sorts before '='.
  EXPECT_EQ(host.events()[0],
            (TelemetryEvent{"health.counters", "answered.doq=0 floor_served.public=1 floor_served=3", 0, 42}));

  EXPECT_EQ(t.counter("floor_served"), 0u);
  // The flush removed every name, answered.doq included, so nothing is left to report.
  t.flush_counters(host, 43);
  EXPECT_EQ(host.events().size(), 1u) << "second flush right after emits nothing";
}

TEST_F(TelemetryTest, FlushBypassesAndLeavesTheRateLimitAlone) {
  t.event(host, "health.counters", "manual", 100);
  t.count("coalesced");
  t.flush_counters(host, 101);  // within the key's window, still delivered
  t.count("coalesced", 2);
  // The first flush reported 1 and reset the count, so this one reports only the 2 counted since.
  t.flush_counters(host, 102);
  auto events = host.events_with_key("health.counters");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].message, "coalesced=2");
}

TEST_F(TelemetryTest, LadderEventsAreNeverLimited) {
  // Arguments are trigger, rungs, recovered, recovery_ms, generation and the time, as the expected
  // message shows.
  t.ladder_event(host, "wedge", 3, true, 1'234, 7, 500);
  t.ladder_event(host, "network_change", 0, false, 0, 8, 900);
  auto events = host.events_with_key("ladder.run");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0], (TelemetryEvent{"ladder.run", "trigger=wedge rungs=3 recovered=true recovery_ms=1234 generation=7", 0, 500}));
  EXPECT_EQ(events[1].message, "trigger=network_change rungs=0 recovered=false recovery_ms=0 generation=8");
  EXPECT_EQ(events[1].suppressed, 0u);
}

TEST(TelemetryNames, CounterVocabularyIsSortedAndComplete) {
  // The names must be sorted, hold no duplicates, and include each per-transport prefix for doq,
  // doh and udp.
  EXPECT_TRUE(std::is_sorted(std::begin(kCounterNames), std::end(kCounterNames)));
  std::set<std::string_view> names(std::begin(kCounterNames), std::end(kCounterNames));
  EXPECT_EQ(names.size(), std::size(kCounterNames)) << "no duplicates";
  for (std::string_view kind : {"doq", "doh", "udp"}) {
    for (std::string_view prefix : {"answered.", "breaker_grace.", "conn_lost.", "connected.", "dial.cooldown_open.",
                                    "dial.killswitch.", "hard_failure.", "path_unreachable.", "sign_fail.", "timeout."}) {
      EXPECT_TRUE(names.count(std::string(prefix) + std::string(kind))) << prefix << kind;
    }
  }
  for (std::string_view n : {"local_public_fallthrough", "portal_public_fallthrough", "rung.RestartService",
                             "cache_fresh", "stale_served", "wake_gap_reopen", "advisory_portal_cleared_encrypted"}) {
    EXPECT_TRUE(names.count(n)) << n;
  }
}

}  // namespace
}  // namespace norvale::telemetry
