/*
 * Drives the engine's tick loop with a controlled clock to check race timing. A race waits 250 ms
 * before launching the second encrypted kind, and each attempt has a 1,500 ms soft deadline that
 * orphans it and hands over to plain UDP. The race deadline at 2,000 ms synthesizes SERVFAIL, and
 * orphans expire 3,000 ms after orphaning. Other tests cover falling open, periodic probes, idle
 * transport closing and the next-deadline calculation. tick_at offsets count from harness start,
 * while h.now() and next_deadline_ms use absolute clock time, so expectations add h.start() where
 * needed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>

#include "dns.h"
#include "support/engine_harness.h"

namespace norvale {
namespace {

using testing::EngineHarness;
using testing::HarnessOptions;
using testing::Script;
using testing::SentQuery;

// Queries go out 10 s after creation, past the breaker's start-up grace.
constexpr uint64_t T0 = 10'000;

// DoQ is sent at submit. DoH waits until exactly 250 ms later, carries the same query bytes, and
// is launched only once even on later ticks.
TEST(EngineTick, SecondKindLaunchesAtTheStagger) {
  EngineHarness h;
  h.set_path();
  h.tick_at(T0);
  h.submit("example.com", 1);
  h.tick_at(T0 + 249);
  EXPECT_TRUE(h.doh().sends().empty());
  h.tick_at(T0 + 250);
  ASSERT_EQ(h.doh().sends().size(), 1u);
  EXPECT_EQ(h.doh().sends()[0].query, h.doq().sends()[0].query);  // same upstream id and question
  EXPECT_TRUE(h.st().races.by_id.begin()->second.second_launched);
  h.tick_at(T0 + 300);
  EXPECT_EQ(h.doh().sends().size(), 1u);
}

// With DoH cooling down at the stagger, its launch is skipped but still marked done, so the race
// does not retry it.
TEST(EngineTick, ACoolingSecondKindIsSkippedForTheRace) {
  EngineHarness h;
  h.set_path();
  h.tick_at(T0);
  h.st().stats.at(TransportKind::Doh).cooldown_until_ms = h.now() + 30'000;
  h.submit("example.com", 1);
  h.tick_at(T0 + 250);
  EXPECT_TRUE(h.doh().sends().empty());
  EXPECT_TRUE(h.st().races.by_id.begin()->second.second_launched);
}

// From the submit at T0, DoQ goes out at 0 and DoH at 250, each with a soft deadline 1,500 ms
// after its own send (1,500 and 1,750). The first expiry orphans DoQ for 3,000 ms without
// cancelling it, counts a failure and starts plain UDP. The second orphans DoH with nothing left
// to launch. At 2,000 ms the race itself ends with SERVFAIL.
TEST(EngineTick, SoftDeadlinesOrphanAttemptsAndTheRaceDeadlineAnswersServfail) {
  EngineHarness h;
  h.set_path();
  h.tick_at(T0);
  uint64_t client = h.submit("example.com", 0x2468);
  h.tick_at(T0 + 250);
  const uint64_t doq_attempt = h.doq().sends()[0].id;
  const uint64_t doh_attempt = h.doh().sends()[0].id;

  h.tick_at(T0 + 1'499);
  EXPECT_TRUE(h.st().races.orphans.empty());
  h.tick_at(T0 + 1'500);
  // The QUIC attempt is given up but left running; plain UDP takes over.
  EXPECT_EQ(h.st().races.orphans.at(doq_attempt).expires_at, h.now() + 3'000);
  EXPECT_EQ(h.st().races.attempt_owner.count(doq_attempt), 0u);
  EXPECT_TRUE(h.doq().cancels().empty());
  EXPECT_EQ(h.counter("timeout.doq"), 1u);
  EXPECT_EQ(h.engine->transport_failures(TransportKind::Doq), 1u);
  ASSERT_EQ(h.udp().sends().size(), 1u);

  h.tick_at(T0 + 1'750);
  EXPECT_EQ(h.counter("timeout.doh"), 1u);
  EXPECT_TRUE(h.st().races.orphans.count(doh_attempt));
  EXPECT_EQ(h.udp().sends().size(), 1u);  // nothing left to try; the UDP attempt is still out

  auto out = h.tick_at(T0 + 1'999);
  EXPECT_TRUE(EngineHarness::answers(out).empty());
  out = h.tick_at(T0 + 2'000);
  auto a = EngineHarness::answer_for(out, client);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::rcode(a->bytes), 2);
  EXPECT_EQ(EngineHarness::txid(a->bytes), 0x2468);
  EXPECT_EQ(h.counter("servfail_synth"), 1u);
  ASSERT_EQ(h.udp().cancels().size(), 1u);  // plain UDP is not kept as an orphan
  EXPECT_EQ(h.udp().cancels()[0].id, h.udp().sends()[0].id);
  EXPECT_TRUE(h.st().races.by_id.empty());
  EXPECT_TRUE(h.st().races.attempt_owner.empty());

  // A late QUIC answer fills the cache but answers nobody; the HTTPS orphan expires.
  auto sent = h.doq().sends()[0];
  h.doq().answer(doq_attempt, EngineHarness::answer_a(sent.query));
  out = h.tick_at(T0 + 3'000);
  EXPECT_TRUE(EngineHarness::answers(out).empty());
  EXPECT_EQ(h.counter("orphan_cache_fill"), 1u);
  EXPECT_TRUE(h.st().cache.get_fresh({"example.com", 1, 1, false}, h.now()));
  h.tick_at(T0 + 4'749);
  EXPECT_TRUE(h.doh().cancels().empty());
  // DoH was orphaned at 1,750 and expires 3,000 ms later at 4,750, when its attempt is finally
  // cancelled.
  h.tick_at(T0 + 4'750);
  ASSERT_EQ(h.doh().cancels().size(), 1u);
  EXPECT_EQ(h.doh().cancels()[0].id, doh_attempt);
  EXPECT_EQ(h.counter("orphan_expired"), 1u);
  EXPECT_TRUE(h.st().races.orphans.empty());
}

// The liveness window by case is 4,000 ms with fast liveness, 15,000 ms without it, and 30,000 ms
// when set_path's second argument is false. One ms short must not fall open. Falling open records
// when it happened and whether fast liveness applied, and is not counted as a breaker latch.
TEST(EngineTick, FallsOpenAfterTheLivenessWindow) {
  struct Case {
    bool fast;
    bool validated;
    uint64_t window;
  };
  for (auto c : {Case{true, true, 4'000}, Case{false, true, 15'000}, Case{false, false, 30'000}}) {
    EngineHarness h;
    h.set_path({"192.168.1.1"}, c.validated);
    h.st().activity.fast_liveness = c.fast;
    h.tick_at(T0);
    h.submit("example.com", 1);
    h.tick_at(T0 + c.window - 1);
    EXPECT_FALSE(h.st().failures.fail_open) << c.window;
    h.tick_at(T0 + c.window);
    EXPECT_TRUE(h.st().failures.fail_open) << c.window;
    EXPECT_EQ(h.st().failures.fail_open_since, h.now());
    EXPECT_EQ(h.st().failures.fail_open_fast, c.fast);
    EXPECT_EQ(h.counter("latch_open_breaker"), 0u);
    EXPECT_EQ(h.delegate->states().back(), ProtectionState::FailOpen);
  }
}

// Losing the satisfied path drops the liveness anchor, so even 10,000 ms later, past the 4,000 ms
// fast window, nothing falls open.
TEST(EngineTick, WithoutAUsablePathTheLivenessAnchorIsDropped) {
  EngineHarness h;
  h.set_path();
  h.tick_at(T0);
  h.submit("example.com", 1);
  ASSERT_TRUE(h.st().failures.liveness_anchor_at);
  h.st().network.path->satisfied = false;
  h.tick_at(T0 + 100);
  EXPECT_FALSE(h.st().failures.liveness_anchor_at);
  h.tick_at(T0 + 10'000);
  EXPECT_FALSE(h.st().failures.fail_open);
}

// With consec_fail at 2 on every kind, the first tick after the submit latches fail-open and
// counts a breaker latch, without waiting for the liveness window.
TEST(EngineTick, EveryTransportFailingLatchesOpenAtOnce) {
  EngineHarness h;
  h.set_path();
  h.tick_at(T0);
  for (auto k : kAllTransportKinds) h.st().stats.at(k).consec_fail = 2;
  h.submit("example.com", 1);
  h.tick();
  EXPECT_TRUE(h.st().failures.fail_open);
  EXPECT_EQ(h.counter("latch_open_breaker"), 1u);
}

// Finds a race flagged internal with the given name, which is how the engine's probe races are
// told apart from client races.
bool probe_race_named(EngineHarness& h, const std::string& name) {
  for (const auto& [id, race] : h.st().races.by_id)
    if (race.internal && race.qname == name) return true;
  return false;
}

// While fallen open, the first tick fires a re-probe as a liveness probe race and stamps its time.
// The probe fails quietly at 2,000 ms, and the next one is due exactly 60,000 ms after the first.
TEST(EngineTick, FailOpenReprobesEverySixtySeconds) {
  EngineHarness h;
  h.set_path();
  h.st().failures.fail_open = true;
  h.tick_at(T0);
  EXPECT_EQ(h.counter("fail_open_reprobe"), 1u);
  EXPECT_EQ(h.counter("liveness_probe"), 1u);
  EXPECT_TRUE(probe_race_named(h, "liveness.disc.norvale.example"));
  EXPECT_EQ(h.st().probes.fail_open_reprobe_at, h.now());

  h.tick_at(T0 + 2'000);  // the probe race fails quietly
  EXPECT_EQ(h.counter("probe_failed"), 1u);
  EXPECT_EQ(h.engine->next_deadline_ms(h.now()), h.start() + T0 + 60'000);
  h.tick_at(T0 + 59'999);
  EXPECT_EQ(h.counter("liveness_probe"), 1u);
  h.tick_at(T0 + 60'000);
  EXPECT_EQ(h.counter("liveness_probe"), 2u);
  EXPECT_EQ(h.counter("fail_open_reprobe"), 2u);
}

// Non-DNS traffic 150 s after the last client query schedules a probe at 180 s. note_sleep holds
// it back, and only once the awake flags are set does the next tick fire it. It counts as a
// liveness probe but not as a fail-open re-probe, yet it stamps the same reprobe time.
TEST(EngineTick, SuspiciousIdleProbeWhenOnlyNonDnsTrafficFlows) {
  EngineHarness h;
  h.set_path();
  h.tick_at(T0);
  h.st().activity.last_client_query_at = h.now();
  // Moves the clock without ticking, so note_non_dns_traffic sees 150 s since the last client
  // query.
  h.clock.set(h.start() + T0 + 150'000);
  h.engine->note_non_dns_traffic();
  EXPECT_EQ(h.engine->next_deadline_ms(h.now()), h.start() + T0 + 180'000);
  h.tick_at(T0 + 179'999);
  EXPECT_EQ(h.counter("liveness_probe"), 0u);
  h.engine->note_sleep();
  h.tick_at(T0 + 180'000);
  EXPECT_EQ(h.counter("liveness_probe"), 0u);  // not while asleep
  h.st().activity.asleep = false;
  h.st().activity.awake = true;
  h.tick_at(T0 + 180'001);
  EXPECT_EQ(h.counter("liveness_probe"), 1u);
  EXPECT_EQ(h.counter("fail_open_reprobe"), 0u);
  EXPECT_EQ(h.st().probes.fail_open_reprobe_at, h.now());
}

// The advisory flag triggers a probe on the first tick and every 60,000 ms after that. In full VPN
// mode, no further probe fires even 140,000 ms later.
TEST(EngineTick, AdvisoryRecheckProbes) {
  EngineHarness h;
  h.st().portal.advisory = true;
  h.tick_at(T0);
  EXPECT_EQ(h.counter("liveness_probe"), 1u);
  EXPECT_EQ(h.st().probes.advisory_recheck_at, h.now());
  h.tick_at(T0 + 59'999);
  EXPECT_EQ(h.counter("liveness_probe"), 1u);
  h.tick_at(T0 + 60'000);
  EXPECT_EQ(h.counter("liveness_probe"), 2u);
  h.engine->set_mode(CoreMode::FullVpnActive);
  h.tick_at(T0 + 200'000);
  EXPECT_EQ(h.counter("liveness_probe"), 2u);
}

// Five minutes (300,000 ms) after the last send, every transport is reopened once, the close is
// counted once, and the closed flag is set. While that flag is set there is no next deadline and
// no second close, until a send clears it.
TEST(EngineTick, IdleTransportsCloseOnceAfterFiveMinutes) {
  EngineHarness h;
  h.tick_at(T0);
  h.st().activity.last_send_at = h.now();
  EXPECT_EQ(h.engine->next_deadline_ms(h.now()), h.start() + T0 + 300'000);
  h.tick_at(T0 + 299'999);
  EXPECT_TRUE(h.doq().reopens().empty());
  h.tick_at(T0 + 300'000);
  for (auto k : kAllTransportKinds) EXPECT_EQ(h.script(k).reopens().size(), 1u);
  EXPECT_EQ(h.counter("transport_idle_close"), 1u);
  EXPECT_TRUE(h.st().activity.transports_idle_closed);
  EXPECT_EQ(h.engine->next_deadline_ms(h.now()), std::nullopt);
  h.tick_at(T0 + 900'000);
  EXPECT_EQ(h.doq().reopens().size(), 1u);

  // The next send opens them again.
  h.submit("example.com", 1);
  EXPECT_FALSE(h.st().activity.transports_idle_closed);
}

TEST(EngineTick, NextDeadlineCandidates) {
  {
    EngineHarness h;  // a quiet engine has nothing to do
    h.set_path();
    EXPECT_EQ(h.engine->next_deadline_ms(h.now()), std::nullopt);
    h.tick();
    EXPECT_EQ(h.engine->next_deadline_ms(h.now()), std::nullopt);
  }
  {
    EngineHarness h;  // a race: its stagger, then its soft deadline, then its deadline
    h.tick_at(T0);
    h.submit("example.com", 1);
    const uint64_t t = h.now();
    EXPECT_EQ(h.engine->next_deadline_ms(t), t + 250);
    h.tick_at(T0 + 250);
    EXPECT_EQ(h.engine->next_deadline_ms(h.now()), t + 1'500);
    h.tick_at(T0 + 1'750);  // both attempts expired, UDP out until 3,250; the race ends at 2,000
    EXPECT_EQ(h.engine->next_deadline_ms(h.now()), t + 2'000);
    h.tick_at(T0 + 2'000);  // two orphans left
    EXPECT_EQ(h.engine->next_deadline_ms(h.now()), t + 1'750 + 3'000);
  }
  {
    EngineHarness h;  // a plain forward's deadline
    h.set_path();
    h.submit("printer.lan", 1);
    // A plain forward has no stagger, so its 2,000 ms deadline is the first candidate.
    EXPECT_EQ(h.engine->next_deadline_ms(h.now()), h.now() + 2'000);
  }
  {
    EngineHarness h;  // the wedge deadline, only while ahead
    h.st().wedge.unserved_since = h.now();
    h.st().wedge.unserved_count = 1;
    EXPECT_EQ(h.engine->next_deadline_ms(h.now()), h.start() + 38'000);
    EXPECT_EQ(h.engine->next_deadline_ms(h.start() + 38'000), std::nullopt);
  }
  {
    EngineHarness h;  // fallen open: re-probe now, and the no-internet moment
    h.set_path();
    h.st().failures.fail_open = true;
    h.st().failures.race_failures = 3;
    h.st().failures.first_race_failure_at = h.now();
    h.st().probes.fail_open_reprobe_at = h.now();
    // The re-probe was just done, so the earliest candidate is the no-internet moment, 8,000 ms
    // after the first race failure.
    EXPECT_EQ(h.engine->next_deadline_ms(h.now()), h.now() + 8'000);
  }
  {
    EngineHarness h;  // protection off: only races, forwards, orphans and the liveness window
    h.st().activity.last_send_at = h.now();
    h.st().portal.advisory = true;
    h.st().failures.liveness_anchor_at = h.now();
    h.st().switches.protection_enabled = false;
    // With protection off, the idle close and advisory probe are left out, leaving the 4,000 ms
    // fast liveness window from the anchor. Dropping the anchor leaves nothing.
    EXPECT_EQ(h.engine->next_deadline_ms(h.now()), h.now() + 4'000);
    h.st().failures.liveness_anchor_at.reset();
    EXPECT_EQ(h.engine->next_deadline_ms(h.now()), std::nullopt);
  }
}

// Clients may ask the very name an engine probe is asking; they join its race and must get
// an answer like any client.
TEST(EngineTick, AClientJoiningTheCalibrationRaceIsAnsweredWhenItFails) {
  EngineHarness h;
  h.set_path();
  h.tick_at(T0);
  // Starts an engine-internal race for the calibration name, which the client then asks too.
  h.steps().send_blocklog_calibration(h.now());
  const std::string name = h.st().block_log.calibration_name();
  uint64_t client = h.submit(name, 0x4321);
  EXPECT_EQ(h.counter("coalesced"), 1u);
  ASSERT_EQ(h.st().races.by_id.size(), 1u);

  std::vector<EngineOut> out;
  // The stagger and both soft deadlines pass without any answer reaching the client.
  for (uint64_t t : {250, 1'500, 1'750}) {
    auto step = h.tick_at(T0 + t);
    out.insert(out.end(), step.begin(), step.end());
  }
  EXPECT_TRUE(EngineHarness::answers(out).empty());
  out = h.tick_at(T0 + 2'000);
  auto a = EngineHarness::answer_for(out, client);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::rcode(a->bytes), 2);
  EXPECT_EQ(EngineHarness::txid(a->bytes), 0x4321);
  EXPECT_EQ(h.counter("probe_failed"), 1u);
  EXPECT_EQ(h.counter("servfail_synth"), 1u);
  EXPECT_TRUE(h.st().races.orphans.empty());  // a probe's attempts are cancelled, not orphaned
}

// The joining client counts as unserved until the probe's A record arrives. It then receives that
// record with its own txid, and the same address is stored as block_address.
TEST(EngineTick, AClientJoiningTheCalibrationRaceGetsItsAnswer) {
  EngineHarness h;
  h.set_path();
  h.tick_at(T0);
  h.steps().send_blocklog_calibration(h.now());
  uint64_t client = h.submit(h.st().block_log.calibration_name(), 0x4321);
  EXPECT_EQ(h.st().wedge.unserved_count, 1u);

  auto sent = EngineHarness::last_send(h.doq());
  h.doq().answer(sent.id, EngineHarness::answer_a(sent.query, {192, 0, 2, 10}));
  auto out = h.tick_at(T0 + 40);
  auto a = EngineHarness::answer_for(out, client);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::txid(a->bytes), 0x4321);
  EXPECT_EQ(dns::first_a_record(a->bytes), (std::array<uint8_t, 4>{192, 0, 2, 10}));
  EXPECT_EQ(h.st().wedge.unserved_count, 0u);  // the client was served
  EXPECT_FALSE(h.st().wedge.unserved_since);
  EXPECT_EQ(h.st().block_log.block_address, (std::array<uint8_t, 4>{192, 0, 2, 10}));
}

// A race's due time moves when an early failure launches its second kind before the stagger and
// again when a reopen sends its attempt anew; the next deadline follows both.
TEST(EngineTick, TheNextDeadlineFollowsARacesChangingDueTime) {
  // Failing DoQ at once sends DoH on the next tick, 10 ms in. The race's due time therefore moves
  // from the stagger at 250 to DoH's soft deadline at 1,510.
  EngineHarness h;
  h.set_path();
  h.tick_at(T0);
  const uint64_t t = h.now();
  h.submit("example.com", 1);
  EXPECT_EQ(h.engine->next_deadline_ms(t), t + 250);

  h.doq().fail(EngineHarness::last_send(h.doq()).id, TransportErrorClass::Other);
  h.tick_at(T0 + 10);  // HTTPS takes over at once: no second launch left
  ASSERT_EQ(h.doh().sends().size(), 1u);
  EXPECT_EQ(h.engine->next_deadline_ms(h.now()), t + 10 + 1'500);

  // Reopening at 100 ms resends DoH, which pushes its soft deadline to 1,600. UDP starts exactly
  // then, and the race deadline stays at 2,000 from the submit.
  h.clock.set(t + 100);
  h.engine->reopen_transports(h.now(), false);  // sent again: a later soft deadline
  EXPECT_EQ(h.engine->next_deadline_ms(h.now()), t + 100 + 1'500);
  h.tick_at(T0 + 1'599);
  EXPECT_TRUE(h.udp().sends().empty());
  h.tick_at(T0 + 1'600);
  EXPECT_EQ(h.udp().sends().size(), 1u);
  EXPECT_EQ(h.engine->next_deadline_ms(h.now()), t + 2'000);
}

// Whatever happens to races, after a tick none of them has work left at that moment, and the
// next deadline is never later than the earliest race's due time.
TEST(EngineTick, RaceTimersNeverLetADueRaceSlip) {
  EngineHarness h;
  h.set_path();
  h.tick_at(T0);
  // A fixed seed makes the 4,000 random steps repeatable.
  std::mt19937 rng(20261212);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::array<std::string, 5> names = {"a.example", "b.example", "c.example", "d.example", "e.example"};
  uint16_t txid = 1;
  size_t ticks = 0;

  auto check_next_deadline = [&] {
    std::optional<uint64_t> earliest;
    for (const auto& [id, race] : h.st().races.by_id)
      if (!earliest || race.due_at() < *earliest) earliest = race.due_at();
    if (!earliest) return;
    auto next = h.engine->next_deadline_ms(h.now());
    ASSERT_TRUE(next);
    ASSERT_LE(*next, *earliest);
  };

  for (int step = 0; step < 4'000; ++step) {
    // Of the nine outcomes, two submit and one each delivers results, reopens, sets a cooldown or
    // fires a probe. The remaining three tick.
    switch (pick(9)) {
      case 0:
      case 1:
        h.submit(names[pick(names.size())], txid++);
        break;
      case 2: {
        // A result for an attempt in flight, or now and then for an old one.
        std::vector<uint64_t> in_flight;
        for (const auto& [attempt, race] : h.st().races.attempt_owner) in_flight.push_back(attempt);
        // Sorted so that picks depend only on the seed, not on the map's iteration order.
        std::sort(in_flight.begin(), in_flight.end());
        for (TransportKind kind : kAllTransportKinds) {
          Script& script = h.script(kind);
          auto sends = script.sends();
          if (sends.empty()) continue;
          // The default target is any past send of this kind, possibly stale. Three times in four
          // it is replaced by an in-flight attempt, if this kind sent it.
          const SentQuery* sent = &sends[pick(sends.size())];
          if (!in_flight.empty() && pick(4)) {
            const uint64_t wanted = in_flight[pick(in_flight.size())];
            auto it = std::find_if(sends.begin(), sends.end(), [&](const SentQuery& q) { return q.id == wanted; });
            if (it == sends.end()) continue;
            sent = &*it;
          }
          // Two in three results are A answers; the rest fail, split evenly between timeout and
          // unreachable.
          if (pick(3))
            script.answer(sent->id, EngineHarness::answer_a(sent->query, {93, 184, 216, 34}, 1));
          else
            script.fail(sent->id, pick(2) ? TransportErrorClass::Timeout : TransportErrorClass::Unreachable);
        }
        break;
      }
      case 3:
        h.engine->reopen_transports(h.now(), false);
        break;
      case 4:
        // Puts one random kind into cooldown for 0 to 2,999 ms.
        h.st().stats.at(kAllTransportKinds[pick(3)]).cooldown_until_ms = h.now() + pick(3'000);
        break;
      case 5:
        h.steps().fire_liveness_probe();
        break;
      default: {
        // Mostly straight to the next deadline, otherwise a step of up to 700 ms without asking.
        uint64_t to = h.now() + pick(700);
        if (pick(3)) {
          // The max keeps the clock from going back when the offered deadline is already past.
          if (auto next = h.engine->next_deadline_ms(h.now())) to = std::max(*next, h.now());
        }
        h.clock.set(to);
        h.tick();
        ++ticks;
        // The invariant: after any tick, every race's due time lies strictly in the future.
        for (const auto& [id, race] : h.st().races.by_id) ASSERT_GT(race.due_at(), h.now()) << "race " << id;
      }
    }
    h.take();
    // Half the time, the next deadline is checked against the earliest race's due time.
    if (pick(2)) check_next_deadline();
    // An ASSERT inside a lambda only returns from that lambda, so fatal failures are rechecked
    // here to stop the loop.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // These floors show the random mix actually exercised ticks, answers and timeouts.
  EXPECT_GT(ticks, 1'000u);
  EXPECT_GT(h.counter("answered.doq") + h.counter("answered.doh"), 50u);
  EXPECT_GT(h.counter("timeout.doq") + h.counter("timeout.doh"), 50u);
}

// The queries read the stats fields as set. Dialling is refused while the kill switch runs and
// allowed from its end time, and other kinds are unaffected.
TEST(EngineTick, TransportQueries) {
  EngineHarness h;
  auto& doh = h.st().stats.at(TransportKind::Doh);
  doh.consec_fail = 3;
  doh.demoted = true;
  doh.generation = 4;
  doh.killswitch_until_ms = h.now() + 1;
  EXPECT_TRUE(h.engine->transport_demoted(TransportKind::Doh));
  EXPECT_EQ(h.engine->transport_failures(TransportKind::Doh), 3u);
  EXPECT_EQ(h.engine->transport_generation(TransportKind::Doh), 4u);
  EXPECT_FALSE(h.engine->transport_dial_allowed(TransportKind::Doh, h.now()));
  EXPECT_TRUE(h.engine->transport_dial_allowed(TransportKind::Doh, h.now() + 1));
  EXPECT_TRUE(h.engine->transport_dial_allowed(TransportKind::Doq, h.now()));
}

}  // namespace
}  // namespace norvale
