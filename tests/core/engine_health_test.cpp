#include <gtest/gtest.h>

#include <string>

#include "support/engine_harness.h"

namespace norvale {
namespace {

using testing::EngineHarness;
using testing::HarnessOptions;

// The engine is created at offset 0; nothing is a wedge before 30,000 + 8,000.
constexpr uint64_t kQueryAt = 31'000;
constexpr uint64_t kWedgeAt = kQueryAt + 8'000;

std::string text(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<absent>");
}

std::string ladder_run(uint64_t rungs, bool recovered, uint64_t ms, uint64_t generation, const char* trigger) {
  return std::string("trigger=") + trigger + " rungs=" + std::to_string(rungs) +
         " recovered=" + (recovered ? "true" : "false") + " recovery_ms=" + std::to_string(ms) +
         " generation=" + std::to_string(generation);
}

struct Bench : EngineHarness {
  explicit Bench(HarnessOptions options = {}) : EngineHarness(options) { set_path(); }
  // Opens the unserved condition with one client query that nobody answers.
  void unserved_query(uint64_t at = kQueryAt) {
    clock.set(start() + at);
    submit("example.com", 0x1234);
  }
  // Opens a delivery stall at start + at.
  void stall(uint64_t at) {
    clock.set(start() + at);
    engine->note_delivery(false);
  }
  // Ticks every second from `from` to `to` (both included).
  void tick_through(uint64_t from, uint64_t to) {
    for (uint64_t t = from; t <= to; t += 1'000) tick_at(t);
  }
  std::string throttle() const { return text(delegate->stored("ladder.throttle")); }
  std::vector<std::string> runs() const {
    std::vector<std::string> list;
    for (const auto& e : delegate->events_with_key("ladder.run")) list.push_back(e.message);
    return list;
  }
};

TEST(EngineHealth, AWedgeThatNeverClearsTakesEveryRungFourSecondsApart) {
  Bench h;
  h.unserved_query();
  h.tick_at(kWedgeAt - 1);
  EXPECT_FALSE(h.st().ladder.running());
  const std::string summary = h.steps().transport_summary(h.start() + kWedgeAt);

  h.tick_at(kWedgeAt);
  ASSERT_TRUE(h.st().ladder.running());
  // The counters before the run were flushed, the run counted among them.
  auto flushed = h.delegate->last_event("health.counters");
  ASSERT_TRUE(flushed);
  EXPECT_NE(flushed->message.find("ladder_run_started=1"), std::string::npos);
  auto start = h.delegate->last_event("ladder.start");
  ASSERT_TRUE(start);
  EXPECT_EQ(start->message, "generation=1 unserved=1 unserved_age_ms=8000 " + summary);
  EXPECT_EQ(h.counter("rung.ReopenTransports"), 1u);
  for (auto* s : {&h.doq(), &h.doh(), &h.udp()}) EXPECT_EQ(s->reopens(), std::vector<uint64_t>{h.now()});
  EXPECT_EQ(h.st().ladder.next_rung_at, h.now() + 4'000);

  h.tick_at(kWedgeAt + 3'999);
  EXPECT_EQ(h.counter("rung.RebuildSockets"), 0u);
  h.tick_at(kWedgeAt + 4'000);
  EXPECT_EQ(h.counter("rung.RebuildSockets"), 1u);
  for (auto* s : {&h.doq(), &h.doh(), &h.udp()}) EXPECT_EQ(s->rebuilds(), std::vector<uint64_t>{h.now()});
  h.tick_at(kWedgeAt + 8'000);
  EXPECT_EQ(h.counter("rung.RebuildTun"), 1u);
  EXPECT_EQ(h.delegate->rebuild_tun_count(), 1u);
  EXPECT_EQ(h.delegate->restart_service_count(), 0u);
  h.tick_at(kWedgeAt + 12'000);
  EXPECT_EQ(h.counter("rung.RestartService"), 1u);
  EXPECT_EQ(h.delegate->restart_service_count(), 1u);
  const uint64_t restart_at = h.now();
  // Less than 30 minutes after boot the first window is the one that began at boot.
  EXPECT_EQ(h.throttle(), "1|1|0|60000|" + std::to_string(restart_at + 30'000));
  EXPECT_TRUE(h.runs().empty());

  h.tick_at(kWedgeAt + 16'000);
  EXPECT_FALSE(h.st().ladder.running());
  EXPECT_EQ(h.runs(), std::vector<std::string>{ladder_run(4, false, 16'000, 1, "wedge")});
  // The restart rung already set the pause; the exhausted run does not add to it.
  EXPECT_EQ(h.st().ladder.next_allowed, restart_at + 30'000);
  EXPECT_EQ(h.st().ladder.backoff, 60'000u);
  EXPECT_EQ(h.delegate->persisted().size(), 1u);

  // Still wedged: the next run waits for next_allowed.
  h.tick_through(kWedgeAt + 17'000, kWedgeAt + 41'000);
  EXPECT_EQ(h.st().ladder.generation, 1u);
  h.tick_at(kWedgeAt + 42'000);
  EXPECT_EQ(h.st().ladder.generation, 2u);
}

TEST(EngineHealth, AWedgeGoneAtTheFirstCheckEndsTheRunCleared) {
  Bench h;
  h.unserved_query();
  h.tick_at(kWedgeAt);
  ASSERT_TRUE(h.st().ladder.running());
  h.st().wedge.clear_unserved();
  h.tick_at(kWedgeAt + 4'000);
  EXPECT_FALSE(h.st().ladder.running());
  EXPECT_EQ(h.counter("ladder_ended_wedge_cleared"), 1u);
  EXPECT_EQ(h.counter("rung.RebuildSockets"), 0u);
  EXPECT_EQ(h.runs(), std::vector<std::string>{ladder_run(1, false, 4'000, 1, "wedge_cleared")});
  EXPECT_EQ(h.st().ladder.next_allowed, h.now() + 30'000);
  EXPECT_EQ(h.throttle(), "1|0|0|30000|" + std::to_string(h.now() + 30'000));  // not doubled
}

// Queries still arrive through the tunnel but every transport fails: the tunnel and the
// service are not at fault, so their rungs are refused unless deliveries into the tunnel fail.
TEST(EngineHealth, DrasticRungsAreRefusedAsAnUpstreamFaultUnlessDeliveriesStall) {
  for (bool stalled : {false, true}) {
    SCOPED_TRACE(stalled);
    Bench h;
    h.unserved_query();
    if (stalled) h.stall(kQueryAt);
    h.tick_at(kWedgeAt);
    h.tick_at(kWedgeAt + 4'000);
    for (auto& [kind, st] : h.st().stats) st.consec_fail = 2;
    ASSERT_TRUE(h.steps().all_transports_failing());
    h.tick_at(kWedgeAt + 8'000);
    h.tick_at(kWedgeAt + 12'000);
    if (stalled) {
      EXPECT_EQ(h.delegate->rebuild_tun_count(), 1u);
      EXPECT_EQ(h.delegate->restart_service_count(), 1u);
      EXPECT_EQ(h.counter("rung_suppressed_upstream"), 0u);
      continue;
    }
    EXPECT_EQ(h.delegate->rebuild_tun_count(), 0u);
    EXPECT_EQ(h.delegate->restart_service_count(), 0u);
    EXPECT_EQ(h.counter("rung_suppressed_upstream"), 1u);
    EXPECT_EQ(h.counter("rung.RebuildTun"), 0u);
    auto refused = h.delegate->last_event("ladder.suppressed_upstream");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->message.rfind("rung=RebuildTun refused (every transport is failing and queries are still "
                                     "arriving through the TUN \u2014 upstream unreachable, not a local fault) "
                                     "unserved=1 unserved_age_ms=16000 doh[",
                                     0),
              0u);
    EXPECT_FALSE(h.st().ladder.running());
    EXPECT_EQ(h.st().ladder.escalations, 2u);  // the refused rung still counts
    EXPECT_EQ(h.runs(), std::vector<std::string>{ladder_run(3, false, 8'000, 1, "wedge")});
    const uint64_t refused_at = h.start() + kWedgeAt + 8'000;
    EXPECT_EQ(h.throttle(), "1|0|0|30000|" + std::to_string(refused_at + 30'000));
  }
}

TEST(EngineHealth, RestartsAreLimitedToThreePerHalfHourAcrossANewEngine) {
  HarnessOptions options;
  options.start_ms = 10'000'000;  // the first restart opens a window of its own
  Bench h(options);
  h.stall(1'000);  // a wedge from 38,000 on
  h.tick_at(38'000);
  ASSERT_TRUE(h.st().ladder.running());
  EXPECT_EQ(h.engine->next_deadline_ms(h.now()), h.now() + 4'000);  // the driver wakes for the next rung
  // Runs start at 38 s, 80 s, 152 s and 284 s: each restart rung pauses the next run by a
  // back-off that doubles (30 s, 60 s, 120 s, 240 s).
  h.tick_through(38'000, 164'000);
  EXPECT_EQ(h.delegate->restart_service_count(), 3u);
  EXPECT_EQ(h.st().ladder.generation, 3u);
  const uint64_t window = h.start() + 50'000;
  EXPECT_EQ(h.throttle(), "1|3|" + std::to_string(window) + "|240000|" + std::to_string(h.start() + 284'000));

  h.tick_through(165'000, 296'000);
  EXPECT_EQ(h.st().ladder.generation, 4u);
  EXPECT_EQ(h.delegate->restart_service_count(), 3u);  // the fourth is refused
  EXPECT_EQ(h.counter("rung4_suppressed_budget"), 1u);
  auto refused = h.delegate->last_event("rung4_suppressed_budget");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->message, "restart budget exhausted; rung 4 suppressed (backoff-gated no-op)");
  EXPECT_EQ(h.throttle(), "1|3|" + std::to_string(window) + "|480000|" + std::to_string(h.start() + 536'000));

  // The host restarts the core: the new engine reads the throttle back.
  HarnessOptions later;
  later.start_ms = h.now() + 1'000;
  Bench next(later);
  next.delegate->store("ladder.throttle", *h.delegate->stored("ladder.throttle"));
  next.engine->restore_persisted();
  EXPECT_EQ(next.st().ladder.export_throttle(), h.throttle());
  const uint64_t base = later.start_ms - h.start();  // offsets of `next` are from its own start
  next.stall(1'000);
  // Wedged from 38 s on, but no run before next_allowed.
  next.tick_through(38'000, 536'000 - base - 1'000);
  EXPECT_EQ(next.st().ladder.generation, 0u);
  next.tick_through(536'000 - base, 536'000 - base + 16'000);
  EXPECT_EQ(next.st().ladder.generation, 1u);
  EXPECT_EQ(next.counter("rung.RestartService"), 1u);
  EXPECT_EQ(next.delegate->restart_service_count(), 0u);
  EXPECT_EQ(next.counter("rung4_suppressed_budget"), 1u);

  // Once the window of the first restart has run out, a restart is granted and opens a new one
  // (the back-off pause is skipped here to reach that moment directly).
  next.st().ladder.next_allowed = 0;
  const uint64_t after_window = window + 1'800'000 - later.start_ms;
  next.tick_through(after_window - 12'000, after_window);
  EXPECT_EQ(next.st().ladder.generation, 2u);
  EXPECT_EQ(next.delegate->restart_service_count(), 1u);
  EXPECT_EQ(next.st().ladder.restart_count, 1u);
  EXPECT_EQ(next.st().ladder.window_start, window + 1'800'000);
}

TEST(EngineHealth, AnHourWithoutRunsForgivesTheBackoff) {
  for (uint64_t quiet_min : {59u, 60u}) {
    SCOPED_TRACE(quiet_min);
    Bench h;
    h.stall(1'000);
    h.tick_through(38'000, 54'000);  // one exhausted run with a restart: back-off 60 s
    ASSERT_FALSE(h.st().ladder.running());
    ASSERT_EQ(h.st().ladder.backoff, 60'000u);
    h.engine->note_delivery(true);
    const uint64_t next_run = 54'000 + quiet_min * 60'000;
    h.stall(next_run - 8'000);
    h.tick_at(next_run);
    ASSERT_EQ(h.st().ladder.generation, 2u);
    EXPECT_EQ(h.st().ladder.backoff, quiet_min == 60 ? 30'000u : 60'000u);
  }
}

TEST(EngineHealth, AnUpstreamAnswerEndsTheRunRecoveredUnlessDeliveriesStall) {
  for (bool stalled : {false, true}) {
    SCOPED_TRACE(stalled);
    Bench h;
    h.unserved_query();
    if (stalled) h.stall(kQueryAt);
    h.tick_at(kWedgeAt);
    h.st().ladder.backoff = 120'000;
    const uint64_t next_allowed = h.st().ladder.next_allowed;
    h.submit("example.org", 7);
    auto sent = EngineHarness::last_send(h.doq());
    h.doq().answer(sent.id, EngineHarness::answer_a(sent.query));
    auto out = h.tick_at(kWedgeAt + 500);
    ASSERT_EQ(EngineHarness::answers(out).size(), 1u);
    if (stalled) {
      EXPECT_TRUE(h.st().ladder.running());
      EXPECT_TRUE(h.runs().empty());
      continue;
    }
    EXPECT_FALSE(h.st().ladder.running());
    EXPECT_EQ(h.runs(), std::vector<std::string>{ladder_run(1, true, 500, 1, "wedge")});
    EXPECT_EQ(h.st().ladder.backoff, 30'000u);
    EXPECT_EQ(h.st().ladder.next_allowed, next_allowed);
    EXPECT_EQ(h.throttle(), "1|0|0|30000|0");
    EXPECT_EQ(h.counter("ladder_ended_wedge_cleared"), 0u);
  }
}

TEST(EngineHealth, ACachedAnswerToAClientEndsTheRunButAProbesDoesNot) {
  Bench h;
  h.unserved_query();
  h.tick_at(kWedgeAt);
  const auto probe_query = EngineHarness::query("liveness.disc.norvale.example", 0);
  const auto client_query = EngineHarness::query("cached.example", 3);
  h.st().cache.insert({"liveness.disc.norvale.example", 1, 1, false}, EngineHarness::answer_a(probe_query), h.now());
  h.st().cache.insert({"cached.example", 1, 1, false}, EngineHarness::answer_a(client_query), h.now());

  h.steps().fire_liveness_probe();
  EXPECT_TRUE(h.st().ladder.running());
  h.advance(1'000);
  h.engine->submit_query(client_query);
  EXPECT_FALSE(h.st().ladder.running());
  EXPECT_EQ(h.counter("ladder_ended_wedge_cleared"), 1u);
  EXPECT_EQ(h.runs(), std::vector<std::string>{ladder_run(1, false, 1'000, 1, "wedge_cleared")});
  EXPECT_EQ(h.st().ladder.next_allowed, h.now() + 30'000);
  EXPECT_EQ(h.throttle(), "1|0|0|30000|" + std::to_string(h.now() + 30'000));
}

TEST(EngineHealth, NoRunOrRungOutsideDnsOnlyProtection) {
  Bench h;
  h.unserved_query();
  h.engine->set_mode(CoreMode::FullVpnActive);
  h.tick_at(kWedgeAt);
  EXPECT_EQ(h.st().ladder.generation, 0u);

  Bench g;
  g.unserved_query();
  g.tick_at(kWedgeAt);
  ASSERT_TRUE(g.st().ladder.running());
  g.clock.set(g.start() + kWedgeAt + 4'000);
  g.engine->set_protection_enabled(false);
  g.steps().escalate_ladder(1);
  EXPECT_EQ(g.counter("rung.RebuildSockets"), 0u);
  EXPECT_FALSE(g.st().ladder.running());
  EXPECT_TRUE(g.runs().empty());
}

}  // namespace
}  // namespace norvale
