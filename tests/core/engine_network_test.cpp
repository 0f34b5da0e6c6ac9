/*
 * Checks how the engine reacts to network path reports, captive portals, the TLS-interception
 * advisory, wakes, identity rotation, socket rebuilds, the local-authority policy and persisted
 * values. Each test builds an EngineHarness or a Bench on top of it. It writes engine state
 * directly through st(), calls one engine entry point, and then asserts on named counters,
 * delegate events and what the scripted transports recorded. A network's fingerprint is
 * "network_id|interface_signature", so "net-a" on wlan0 becomes "net-a|wlan0". Bench starts every
 * test on that network with no change counted.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dns.h"
#include "support/engine_harness.h"

namespace norvale {
namespace {

using testing::EngineHarness;
using testing::HarnessOptions;

constexpr uint64_t T0 = 10'000;  // past the breaker's start-up grace

// Builds a satisfied snapshot on interface wlan0. By default it has one private resolver and is
// validated, so the same network_id always gives the same fingerprint.
PathSnapshot path(std::string network_id, std::vector<std::string> servers = {"192.168.1.1"}, bool validated = true) {
  PathSnapshot p;
  p.network_id = std::move(network_id);
  p.interface_signature = "wlan0";
  p.dns_servers = std::move(servers);
  p.satisfied = true;
  p.validated = validated;
  return p;
}

// Always keeps network "net-a", so entering or leaving a portal through this helper is never
// counted as a network change (checked at the end of the portal test).
PathSnapshot portal_path(bool captive, bool validated) {
  PathSnapshot p = path("net-a", {"192.168.1.1"}, validated);
  p.captive_portal = captive;
  return p;
}

// An absent value gives an empty string, so a caller cannot tell it apart from an empty stored
// value.
std::string text(const std::optional<Bytes>& bytes) { return bytes ? std::string(bytes->begin(), bytes->end()) : ""; }

// A harness whose engine has seen the path of network "net-a" through on_path_update.
struct Bench : EngineHarness {
  // The clock is set before the first path report so the breaker's start-up grace is already over.
  // The first report only stores the fingerprint. Later tests can therefore expect network_change
  // to be exactly 1 after one switch to "net-b".
  explicit Bench(HarnessOptions options = {}) : EngineHarness(options) {
    clock.set(start() + T0);
    engine->on_path_update(path("net-a"));
  }
  // Puts one transport into every kind of dial-failure state that a usable path must undo: a
  // streak of 4, 2 trips, a 30 s cooldown, a 300 s kill switch and a breaker opened now.
  // expect_failures_cleared checks each of these fields again.
  void mark_failing(TransportKind kind) {
    auto& st = this->st().stats.at(kind);
    st.consec_fail = 4;
    st.breaker_trips = 2;
    st.cooldown_until_ms = now() + 30'000;
    st.killswitch_until_ms = now() + 300'000;
    st.breaker_opened_at_ms = now();
  }
  void expect_failures_cleared(TransportKind kind) {
    const auto& st = this->st().stats.at(kind);
    EXPECT_EQ(st.consec_fail, 0u);
    EXPECT_EQ(st.breaker_trips, 0u);
    EXPECT_EQ(st.cooldown_until_ms, 0u);
    EXPECT_EQ(st.killswitch_until_ms, 0u);
    EXPECT_FALSE(st.breaker_opened_at_ms);
  }
};

TEST(EngineNetwork, TheFirstPathOnlyStoresTheFingerprintAndAUsablePathClearsDialFailures) {
  EngineHarness h;
  h.clock.set(h.start() + T0);
  // A reference, so the assertions below see the values the engine wrote into its own stats.
  auto& doq = h.st().stats.at(TransportKind::Doq);
  doq.consec_fail = 3;
  doq.cooldown_until_ms = h.now() + 1'000;
  // A first report counts nothing and flushes nothing, but it still clears the dial failures
  // because the path is usable. Compare the second report below, where the path was already
  // usable.
  h.engine->on_path_update(path("net-a", {"192.168.1.1", "8.8.8.8"}));
  EXPECT_EQ(h.st().network.fingerprint, "net-a|wlan0");
  EXPECT_EQ(h.counter("network_change"), 0u);
  EXPECT_EQ(h.counter("resolvers.private"), 0u);
  EXPECT_EQ(h.counter("resolvers.public"), 0u);
  EXPECT_TRUE(h.delegate->events_with_key("health.counters").empty());
  EXPECT_TRUE(h.doq().reopens().empty());
  EXPECT_EQ(doq.consec_fail, 0u);
  EXPECT_EQ(doq.cooldown_until_ms, 0u);

  // The same network again, still usable: nothing is cleared this time.
  doq.consec_fail = 2;
  h.engine->on_path_update(path("net-a"));
  EXPECT_EQ(doq.consec_fail, 2u);
}

TEST(EngineNetwork, ResolverEntriesAreClassifiedOnANetworkChange) {
  struct Case {
    std::vector<std::string> servers;
    uint64_t priv, loopback, pub, unparsed, none;
  };
  const Case cases[] = {
      {{"192.168.1.1", "127.0.0.1", "[fe80::1]", "8.8.8.8:53", "router"}, 2, 1, 1, 1, 0},
      {{" 10.0.0.1 ", "::1", "[2001:db8::1]:53", "", "[::1"}, 1, 1, 1, 2, 0},
      {{}, 0, 0, 0, 0, 1},
  };
  for (const auto& c : cases) {
    // A fresh Bench per case keeps counters from adding up across cases. "net-b" differs from
    // Bench's "net-a", so each case is one network change.
    Bench h;
    h.engine->on_path_update(path("net-b", c.servers));
    EXPECT_EQ(h.counter("resolvers.private"), c.priv);
    EXPECT_EQ(h.counter("resolvers.loopback"), c.loopback);
    EXPECT_EQ(h.counter("resolvers.public"), c.pub);
    EXPECT_EQ(h.counter("resolvers.unparsed"), c.unparsed);
    EXPECT_EQ(h.counter("resolvers.none"), c.none);
    EXPECT_EQ(h.counter("network_change"), 1u);
    EXPECT_EQ(h.counter("path.no_resolvers"), c.servers.empty() ? 1u : 0u);
  }
}

TEST(EngineNetwork, ANetworkChangeResetsWhatBelongedToTheOldNetwork) {
  Bench h;
  auto& s = h.st();
  // The client's query carries transaction id 0x1234. The engine sends it on DoQ under its own id,
  // and the final answer must restore 0x1234.
  uint64_t client = h.submit("example.com", 0x1234);
  const auto first_send = EngineHarness::last_send(h.doq());
  h.take();

  // Every field set from here on belongs to the old network. The assertions after the change check
  // that each one is reset or emptied.
  s.activity.fast_liveness = false;
  s.portal.router_alive_at = h.now();
  s.portal.probe_sent_at = h.now();
  s.portal.public_probe = PublicProbeVerdict{true, h.now()};
  s.failures.fail_open = true;
  s.failures.fail_open_fast = true;
  s.failures.fail_open_since = h.now();
  s.failures.race_failures = 5;
  s.failures.first_race_failure_at = h.now();
  s.failures.no_internet_latched = true;
  s.wedge.stall_since = h.now();
  s.plain_tier.verdict = PlainTierVerdict{"net-a|wlan0", true};
  s.plain.index.emplace(cache::CacheKey{"x.example", 1, 1, false}, 77);
  s.plain.public_silent_strikes = 3;
  s.plain_tier.sentinel_sent_at = h.now();
  s.plain_tier.sentinel_count = 2;
  s.portal.advisory = true;
  s.switches.tls_advisory = true;
  s.local_authority.admit("printer.corp.example", local_authority::Proof::Negative);
  s.ladder.state = health::RunState::Running;
  s.ladder.rungs = 2;
  s.ladder.generation = 7;
  s.ladder.run_started_at = h.now() - 5'000;
  h.mark_failing(TransportKind::Doh);
  const uint64_t doq_generation = s.stats.at(TransportKind::Doq).generation;

  // Gives the old network a nonzero counter, so the flush before the change has something to
  // report.
  h.engine->count_detached_drop();  // something of the old network to report
  // The ladder run began 5,000 ms before, so after this 100 ms step the ended run reports
  // recovery_ms=5100.
  h.advance(100);
  h.engine->on_path_update(path("net-b"));

  EXPECT_EQ(s.network.fingerprint, "net-b|wlan0");
  EXPECT_TRUE(s.activity.fast_liveness);
  EXPECT_EQ(s.activity.last_reopen_at, h.now());
  EXPECT_FALSE(s.portal.router_alive_at);
  EXPECT_FALSE(s.portal.probe_sent_at);
  EXPECT_FALSE(s.portal.public_probe);
  EXPECT_FALSE(s.failures.fail_open);
  EXPECT_FALSE(s.failures.fail_open_fast);
  EXPECT_FALSE(s.failures.fail_open_since);
  EXPECT_FALSE(s.failures.liveness_anchor_at);
  EXPECT_EQ(s.failures.race_failures, 0u);
  EXPECT_FALSE(s.failures.first_race_failure_at);
  EXPECT_FALSE(s.failures.no_internet_latched);
  EXPECT_FALSE(s.wedge.unserved_since);
  EXPECT_EQ(s.wedge.unserved_count, 0u);
  EXPECT_FALSE(s.wedge.stall_since);
  EXPECT_FALSE(s.plain_tier.verdict);
  EXPECT_TRUE(s.plain.index.empty());
  EXPECT_EQ(s.plain.public_silent_strikes, 0u);
  EXPECT_FALSE(s.plain_tier.sentinel_sent_at);
  EXPECT_EQ(s.plain_tier.sentinel_count, 0u);
  EXPECT_FALSE(s.portal.advisory);
  EXPECT_FALSE(s.switches.tls_advisory);
  EXPECT_TRUE(s.local_authority.exact_entries().empty());
  EXPECT_EQ(s.ladder.state, health::RunState::Idle);
  h.expect_failures_cleared(TransportKind::Doh);
  EXPECT_EQ(h.counter("network_change"), 1u);

  // The running repair is reported as ended by the change, and the old network's counters
  // were flushed before the new network's were counted.
  auto run = h.delegate->last_event("ladder.run");
  ASSERT_TRUE(run);
  // The run is reported with the network change as its trigger, its 2 rungs and generation 7, and
  // it is not recovered.
  EXPECT_EQ(run->message, "trigger=network_change rungs=2 recovered=false recovery_ms=5100 generation=7");
  auto flushed = h.delegate->events_with_key("health.counters");
  ASSERT_EQ(flushed.size(), 1u);
  // The flushed message holds only the old counter. The counter is zero afterwards, and
  // network_change, counted after the flush, is not part of it.
  EXPECT_EQ(flushed[0].message, "tun_detached_drop=1");
  EXPECT_EQ(h.counter("tun_detached_drop"), 0u);

  // Every transport was reopened and the in-flight exchange goes out again under a new id.
  EXPECT_EQ(s.stats.at(TransportKind::Doq).generation, doq_generation + 1);
  EXPECT_EQ(h.doq().reopens().size(), 1u);
  EXPECT_EQ(h.doh().reopens().size(), 1u);
  EXPECT_EQ(h.udp().reopens().size(), 1u);
  // The in-flight DoQ send is cancelled by its old id. The same query bytes then go out again
  // under a new id.
  ASSERT_EQ(h.doq().cancels().size(), 1u);
  EXPECT_EQ(h.doq().cancels()[0].id, first_send.id);
  const auto resent = EngineHarness::last_send(h.doq());
  EXPECT_NE(resent.id, first_send.id);
  EXPECT_EQ(resent.query, first_send.query);

  // The old send's answer is ignored; the new one answers the client.
  h.doq().answer(first_send.id, EngineHarness::answer_a(first_send.query));
  EXPECT_FALSE(EngineHarness::answer_for(h.tick(), client));
  h.doq().answer(resent.id, EngineHarness::answer_a(resent.query));
  auto a = EngineHarness::answer_for(h.tick(), client);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::txid(a->bytes), 0x1234);
}

// The path goes down and comes back on the same network. Only the dial failures are cleared.
// fail_open survives, and there is neither a network change nor a reopen.
TEST(EngineNetwork, APathThatBecomesUsableClearsDialFailuresOnly) {
  Bench h;
  PathSnapshot down = path("net-a");
  down.satisfied = false;
  h.engine->on_path_update(down);
  h.mark_failing(TransportKind::Doq);
  h.st().failures.fail_open = true;
  h.engine->on_path_update(path("net-a"));
  h.expect_failures_cleared(TransportKind::Doq);
  EXPECT_TRUE(h.st().failures.fail_open);
  EXPECT_EQ(h.counter("network_change"), 0u);
  EXPECT_TRUE(h.doq().reopens().empty());
}

TEST(EngineNetwork, CaptivePortalIsEnteredOnceAndLeftWithAFlush) {
  Bench h;
  // Cached with no portal epoch, so this entry must survive the flush when the portal is left.
  const cache::CacheKey before{"old.example", 1, 1, false};
  h.st().cache.insert(before, EngineHarness::answer_a(EngineHarness::query("old.example", 1)), h.now());

  // Captive and not validated enters passthrough. It starts epoch 1, counts portal_enter once and
  // reports the PortalPassthrough state to the delegate.
  h.engine->on_path_update(portal_path(true, false));
  EXPECT_TRUE(h.st().portal.passthrough);
  EXPECT_EQ(h.st().portal.epoch, 1u);
  EXPECT_EQ(h.counter("portal_enter"), 1u);
  EXPECT_EQ(h.delegate->states().back(), ProtectionState::PortalPassthrough);

  // A repeated captive report while already in passthrough leaves the epoch and the counter
  // unchanged.
  h.engine->on_path_update(portal_path(true, false));
  EXPECT_EQ(h.st().portal.epoch, 1u);
  EXPECT_EQ(h.counter("portal_enter"), 1u);

  // Two answers cached behind the portal.
  for (const char* name : {"a.example", "b.example"})
    h.st().cache.insert(cache::CacheKey{name, 1, 1, false}, EngineHarness::answer_a(EngineHarness::query(name, 1)),
                        h.now(), h.st().portal.epoch);

  // A validated, non-captive report on the same network leaves passthrough. It flushes the two
  // epoch-tagged entries (counter 2) and keeps the untagged one, so the cache size is 1.
  h.engine->on_path_update(portal_path(false, true));
  EXPECT_FALSE(h.st().portal.passthrough);
  EXPECT_EQ(h.counter("portal_epoch_flushed"), 2u);
  EXPECT_EQ(h.st().cache.size(), 1u);
  EXPECT_TRUE(h.st().cache.get_fresh(before, h.now()));
  EXPECT_EQ(h.counter("network_change"), 0u);
}

// Private answers learnt behind a portal are confirmed with the network's resolver once the
// network validates, except on the apple platforms.
TEST(EngineNetwork, LeavingAPortalConfirmsPrivateNamesOffApplePlatforms) {
  // Android and Windows must send a confirmation. iOS and macOS must send none.
  for (Platform platform : {Platform::Android, Platform::Windows, Platform::Ios, Platform::Macos}) {
    HarnessOptions options;
    options.platform = platform;
    Bench h(options);
    h.engine->on_path_update(portal_path(true, false));
    ASSERT_TRUE(h.st().portal.passthrough);
    const uint64_t epoch = h.st().portal.epoch;
    h.st().cache.insert(cache::CacheKey{"nas.corp.example", 1, 1, false},
                        EngineHarness::answer_a(EngineHarness::query("nas.corp.example", 1), {10, 0, 0, 5}), h.now(),
                        epoch);
    h.st().cache.insert(cache::CacheKey{"www.example", 1, 1, false},
                        EngineHarness::answer_a(EngineHarness::query("www.example", 1)), h.now(), epoch);
    // Drains the output of entering the portal, so the forwards read below come only from leaving
    // it.
    h.take();

    h.engine->on_path_update(portal_path(false, true));
    auto forwards = EngineHarness::forwards(h.take());
    const bool apple = platform == Platform::Ios || platform == Platform::Macos;
    if (apple) {
      EXPECT_TRUE(forwards.empty());
      EXPECT_EQ(h.counter("local_authority.confirm"), 0u);
      continue;
    }
    // Exactly one plain forward goes to the network's own resolver list from the path, which here
    // is 192.168.1.1.
    ASSERT_EQ(forwards.size(), 1u) << static_cast<int>(platform);
    EXPECT_EQ(forwards[0].servers, std::vector<std::string>{"192.168.1.1"});
    auto q = dns::parse_question(forwards[0].query);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "nas.corp.example");
    EXPECT_EQ(q->qtype, 1);
    EXPECT_EQ(h.counter("local_authority.confirm"), 1u);
    // The pending entry is keyed by the forward's id. It is an Authority lookup marked as a
    // confirmation, with no client waiting on it and a deadline 1,500 ms from now.
    const auto& entry = std::get<PlainPending::Authority>(h.st().plain.pending.at(forwards[0].id).kind);
    EXPECT_TRUE(entry.confirm);
    EXPECT_TRUE(entry.waiters.empty());
    EXPECT_EQ(entry.deadline, h.now() + 1'500);
    EXPECT_TRUE(h.st().plain.index.empty());  // confirmations are not joined
  }
}

TEST(EngineNetwork, LeavingAPortalOnANewNetworkConfirmsNothing) {
  Bench h;
  h.engine->on_path_update(portal_path(true, false));
  h.st().cache.insert(cache::CacheKey{"nas.corp.example", 1, 1, false},
                      EngineHarness::answer_a(EngineHarness::query("nas.corp.example", 1), {10, 0, 0, 5}), h.now(),
                      h.st().portal.epoch);
  h.take();
  // Leaving the portal by moving to another network still flushes the one tagged entry, but it
  // sends no confirmation on the new network.
  h.engine->on_path_update(path("net-b"));
  EXPECT_FALSE(h.st().portal.passthrough);
  EXPECT_EQ(h.counter("portal_epoch_flushed"), 1u);
  EXPECT_TRUE(EngineHarness::forwards(h.take()).empty());
}

TEST(EngineNetwork, TheAdvisoryAsksForRevalidationAtMostEveryThirtySeconds) {
  Bench h;
  // Turning the advisory on counts once and asks the delegate to revalidate the current
  // network_id.
  h.engine->set_tls_advisory(true);
  EXPECT_EQ(h.counter("tls_advisory_on"), 1u);
  EXPECT_EQ(h.delegate->revalidations(), std::vector<std::string>{"net-a"});
  h.engine->set_tls_advisory(true);  // unchanged: nothing happens
  EXPECT_EQ(h.counter("tls_advisory_on"), 1u);

  // A suspicion 29,999 ms after the last request does not ask again. At exactly 30,000 ms it does,
  // so the limit is inclusive. Off the apple platforms it never enters passthrough.
  h.advance(29'999);
  h.steps().note_tls_interception_suspected();
  EXPECT_EQ(h.delegate->revalidations().size(), 1u);
  h.advance(1);
  h.steps().note_tls_interception_suspected();
  EXPECT_EQ(h.delegate->revalidations().size(), 2u);
  EXPECT_FALSE(h.st().portal.passthrough);

  h.engine->set_tls_advisory(false);
  EXPECT_EQ(h.counter("tls_advisory_off"), 1u);
  EXPECT_FALSE(h.st().switches.tls_advisory);
}

TEST(EngineNetwork, AnUnvalidatedPathOffApplePlatformsIgnoresSuspectedInterception) {
  Bench h;
  // Same network, so this is no network change, but the path is now unvalidated. A suspicion then
  // leads to no revalidation, no passthrough and no event.
  h.engine->on_path_update(path("net-a", {"192.168.1.1"}, false));
  h.steps().note_tls_interception_suspected();
  EXPECT_TRUE(h.delegate->revalidations().empty());
  EXPECT_FALSE(h.st().portal.passthrough);
  EXPECT_TRUE(h.delegate->events_with_key("tls_interception").empty());
}

TEST(EngineNetwork, OnApplePlatformsTheAdvisoryHoldsPassthroughUntilSwitchedOff) {
  HarnessOptions options;
  options.platform = Platform::Ios;
  Bench h(options);
  // On iOS the advisory enters passthrough at once instead of asking for revalidation. This starts
  // epoch 1 and counts portal_enter_advisory.
  h.engine->set_tls_advisory(true);
  EXPECT_TRUE(h.delegate->revalidations().empty());
  EXPECT_TRUE(h.st().portal.passthrough);
  EXPECT_TRUE(h.st().portal.advisory);
  EXPECT_EQ(h.st().portal.epoch, 1u);
  EXPECT_EQ(h.counter("portal_enter_advisory"), 1u);
  auto event = h.delegate->last_event("tls_interception");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->message, "encrypted-DNS cert verification failed; interception suspected");

  // A further suspicion reports (rate-limited) but does not enter again.
  h.advance(10'000);
  h.steps().note_tls_interception_suspected();
  EXPECT_EQ(h.st().portal.epoch, 1u);

  // A path report keeps passthrough while the advisory holds it.
  h.engine->on_path_update(path("net-a"));
  EXPECT_TRUE(h.st().portal.passthrough);

  // Switching the advisory off ends passthrough and clears the advisory flag, with no epoch flush
  // counted.
  h.engine->set_tls_advisory(false);
  EXPECT_FALSE(h.st().portal.passthrough);
  EXPECT_FALSE(h.st().portal.advisory);
  EXPECT_EQ(h.counter("portal_epoch_flushed"), 0u);
}

// Wake: the liveness probe and pre-warm are seen as transport sends and prewarms.
struct WakeBench : Bench {
  explicit WakeBench(HarnessOptions options = {}) : Bench(options) {}
  // Sets the last transport send, which is the reference point for the wake gap.
  void sent_at(uint64_t at) { st().activity.last_send_at = at; }
};

TEST(EngineNetwork, AWakeReopensOnlyAfterAFortyFiveSecondGap) {
  {
    WakeBench h;
    // With no send ever made, there is no gap to measure and no reopen.
    h.st().activity.last_send_at.reset();
    h.engine->on_wake(WakeSource::Push);
    EXPECT_EQ(h.counter("wake_gap_reopen"), 0u);
  }
  for (uint64_t gap : {44'999u, 45'000u}) {
    WakeBench h;
    // The probe would otherwise run on this wake, because no earlier probe is recorded.
    h.st().probes.fail_open_reprobe_at = h.now();  // no liveness probe
    h.sent_at(h.now() - gap);
    h.st().activity.transports_idle_closed = true;
    const uint64_t generation = h.st().stats.at(TransportKind::Doq).generation;
    h.engine->on_wake(WakeSource::Push);
    // A gap of 44,999 ms keeps the transports. At 45,000 ms they are reopened, the generation is
    // bumped and the idle-closed flag is cleared.
    const bool reopened = gap >= 45'000;
    EXPECT_EQ(h.counter("wake_gap_reopen"), reopened ? 1u : 0u) << gap;
    EXPECT_EQ(h.doq().reopens().size(), reopened ? 1u : 0u);
    EXPECT_EQ(h.st().stats.at(TransportKind::Doq).generation, generation + (reopened ? 1 : 0));
    EXPECT_EQ(h.st().activity.transports_idle_closed, !reopened);
  }
}

TEST(EngineNetwork, AWakeClearsTheEvidenceAndMovesAStallAndTheNextRung) {
  WakeBench h;
  auto& s = h.st();
  // Evidence of trouble from before the wake: unserved queries, a stall, race failures and a
  // pending ladder rung.
  s.activity.asleep = true;
  s.activity.awake = false;
  s.wedge.unserved_since = h.now() - 1'000;
  s.wedge.unserved_count = 4;
  s.wedge.stall_since = h.now() - 9'000;
  s.failures.liveness_anchor_at = h.now();
  s.failures.race_failures = 2;
  s.failures.first_race_failure_at = h.now();
  s.ladder.state = health::RunState::Running;
  s.ladder.next_rung_at = h.now() + 1'000;
  h.engine->on_wake(WakeSource::Bg);
  EXPECT_FALSE(s.activity.asleep);
  EXPECT_FALSE(s.activity.awake);  // a background wake leaves the screen state alone
  EXPECT_FALSE(s.wedge.unserved_since);
  EXPECT_EQ(s.wedge.unserved_count, 0u);
  // The stall is not cleared but restarted at the wake time. The next rung moves from 1,000 ms to
  // 4,000 ms after the wake.
  EXPECT_EQ(s.wedge.stall_since, h.now());
  EXPECT_FALSE(s.failures.liveness_anchor_at);
  EXPECT_EQ(s.failures.race_failures, 0u);
  EXPECT_FALSE(s.failures.first_race_failure_at);
  EXPECT_EQ(s.ladder.next_rung_at, h.now() + 4'000);

  // Which wakes count as the device being in use.
  struct Case {
    Platform platform;
    WakeSource source;
    bool awake;
  };
  // The same SystemWake counts as in use on iOS and Windows but not on Android. Android needs
  // ScreenOn, and a push on macOS does not count.
  const Case cases[] = {
      {Platform::Android, WakeSource::ScreenOn, true}, {Platform::Android, WakeSource::SystemWake, false},
      {Platform::Ios, WakeSource::SystemWake, true},   {Platform::Windows, WakeSource::SystemWake, true},
      {Platform::Macos, WakeSource::Push, false},
  };
  for (const auto& c : cases) {
    HarnessOptions options;
    options.platform = c.platform;
    WakeBench w(options);
    // note_sleep first, so awake reflects only the wake source being tested.
    w.engine->note_sleep();
    w.engine->on_wake(c.source);
    EXPECT_EQ(w.st().activity.awake, c.awake);
  }
}

TEST(EngineNetwork, AWakeProbesLivenessOnlyWhenServingDnsOnAUsablePath) {
  struct Case {
    CoreMode mode;
    bool satisfied;
    std::optional<uint64_t> last_probe_age;
    bool probe;
  };
  // A probe is sent only in DnsOnly mode on a satisfied path when no probe was recorded or the
  // last was at least 60,000 ms ago. At 59,999 ms there is none. FullVpnActive or an unsatisfied
  // path never probes.
  const Case cases[] = {
      {CoreMode::DnsOnly, true, std::nullopt, true},
      {CoreMode::DnsOnly, true, 60'000, true},
      {CoreMode::DnsOnly, true, 59'999, false},
      {CoreMode::FullVpnActive, true, std::nullopt, false},
      {CoreMode::DnsOnly, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    WakeBench h;
    h.engine->set_mode(c.mode);
    if (!c.satisfied) h.st().network.path->satisfied = false;
    if (c.last_probe_age) h.st().probes.fail_open_reprobe_at = h.now() - *c.last_probe_age;
    h.engine->on_wake(WakeSource::ScreenOn);
    EXPECT_EQ(h.counter("liveness_probe"), c.probe ? 1u : 0u);
    if (c.probe) {
      // Sending a probe records its time, which restarts the 60 s spacing.
      EXPECT_EQ(h.st().probes.fail_open_reprobe_at, h.now());
    }
  }
}

TEST(EngineNetwork, AWakePrewarmsOpenTransportsAfterARecentClientQuery) {
  // A client query 600,000 ms ago still counts as recent. At 600,001 ms no transport is prewarmed.
  for (uint64_t age : {600'000u, 600'001u}) {
    WakeBench h;
    h.st().probes.fail_open_reprobe_at = h.now();
    h.st().activity.last_client_query_at = h.now() - age;
    // A cooldown ending just 1 ms from now is enough to skip prewarming DoH.
    h.st().stats.at(TransportKind::Doh).cooldown_until_ms = h.now() + 1;
    h.st().activity.transports_idle_closed = true;
    h.engine->on_wake(WakeSource::ScreenOn);
    const bool warm = age <= 600'000;
    EXPECT_EQ(h.doq().prewarms().size(), warm ? 1u : 0u) << age;
    EXPECT_TRUE(h.doh().prewarms().empty());  // cooling down
    EXPECT_EQ(h.udp().prewarms().size(), warm ? 1u : 0u);
    // A prewarm counts as a send: it stamps last_send_at and clears the idle-closed flag.
    EXPECT_EQ(h.st().activity.transports_idle_closed, !warm);
    if (warm) {
      EXPECT_EQ(h.st().activity.last_send_at, h.now());
    }
  }
}

TEST(EngineNetwork, ANewIdentityReopensAndResendsInFlightExchanges) {
  Bench h;
  h.submit("example.com", 7);
  const auto first = EngineHarness::last_send(h.doq());
  h.st().activity.sign_fail_streak = 2;
  const Bytes leaf{1, 2, 3};
  // A new leaf is pushed to the DoQ and UDP transports. It also resets the signing failure streak,
  // counts a rotation and reopens with a resend under a new id.
  h.engine->update_identity(leaf, h.now());
  ASSERT_EQ(h.doq().identity_updates().size(), 1u);
  EXPECT_EQ(h.doq().identity_updates()[0].leaf, leaf);
  EXPECT_EQ(h.udp().identity_updates().size(), 1u);
  EXPECT_TRUE(h.engine->has_identity());
  EXPECT_EQ(h.st().activity.sign_fail_streak, 0u);
  EXPECT_EQ(h.counter("identity.rotated"), 1u);
  EXPECT_EQ(h.doq().reopens().size(), 1u);
  EXPECT_NE(EngineHarness::last_send(h.doq()).id, first.id);
  // The race keeps one attempt: the resend replaces the old one, whose id is marked superseded so
  // a late answer to it can be told apart.
  auto& race = h.st().races.by_id.begin()->second;
  EXPECT_TRUE(race.is_superseded(first.id));
  EXPECT_EQ(race.attempts.size(), 1u);

  // An empty leaf leaves the engine without an identity.
  h.engine->update_identity({}, h.now());
  EXPECT_FALSE(h.engine->has_identity());
}

TEST(EngineNetwork, RebuildingSocketsResendsOnEveryKindInFlight) {
  Bench h;
  h.submit("example.com", 7);
  h.tick_at(T0 + 250);  // HTTPS joins
  h.st().stats.at(TransportKind::Doq).consec_fail = 1;
  h.st().stats.at(TransportKind::Doq).cooldown_until_ms = h.now() + 5'000;
  // With the flag set, sockets are rebuilt instead of reopened. Each kind in flight, DoQ and DoH,
  // gets one resend on top of its first send.
  h.engine->reopen_transports(h.now(), true);
  EXPECT_EQ(h.doq().rebuilds().size(), 1u);
  EXPECT_TRUE(h.doq().reopens().empty());
  EXPECT_EQ(h.doq().sends().size(), 2u);
  EXPECT_EQ(h.doh().sends().size(), 2u);
  EXPECT_EQ(h.st().stats.at(TransportKind::Doq).consec_fail, 1u);  // left for the breaker
  // The cooldown is lifted while the failure streak is kept. There are two attempt owners after
  // resending on both kinds.
  EXPECT_EQ(h.st().stats.at(TransportKind::Doq).cooldown_until_ms, 0u);
  EXPECT_EQ(h.st().races.attempt_owner.size(), 2u);
}

TEST(EngineNetwork, TheLocalAuthorityPolicy) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  // Only "false", "off" and "0", after trimming whitespace, turn the policy off. Matching is
  // case-sensitive, so "OFF" leaves it on, as do "no", "disabled", an empty value and no value.
  const Case cases[] = {
      {"false", false}, {" off\t", false}, {"0", false},  {"OFF", true},   {"no", true},
      {"disabled", true}, {"true", true},  {"", true},    {std::nullopt, true},
  };
  for (const auto& c : cases) {
    EngineHarness h;
    if (c.value) h.delegate->store_text("policy.local_authority", *c.value);
    h.steps().reload_local_authority_policy();
    EXPECT_EQ(h.st().switches.local_authority_policy_on, c.on) << c.value.value_or("(none)");
    EXPECT_EQ(h.counter("local_authority.policy_off"), c.on ? 0u : 1u);
    // The policy starts on, so keeping it on is not a transition and is not counted.
    EXPECT_EQ(h.counter("local_authority.policy_on"), 0u);  // on already
  }

  // Transitions are counted; text that is not UTF-8 counts as no value.
  EngineHarness h;
  h.delegate->store_text("policy.local_authority", "off");
  // Reading "off" twice counts only the first change.
  h.steps().reload_local_authority_policy();
  h.steps().reload_local_authority_policy();
  EXPECT_EQ(h.counter("local_authority.policy_off"), 1u);
  // The leading 0xff byte makes the text invalid UTF-8. It is treated as no value, which turns the
  // policy back on and counts that transition.
  h.delegate->store("policy.local_authority", Bytes{0xff, 'o', 'f', 'f'});
  h.steps().reload_local_authority_policy();
  EXPECT_TRUE(h.st().switches.local_authority_policy_on);
  EXPECT_EQ(h.counter("local_authority.policy_on"), 1u);
}

TEST(EngineNetwork, ANetworkChangeReadsThePolicyAgain) {
  Bench h;
  h.delegate->store_text("policy.local_authority", "off");
  // The stored "off" is not read on a report for the same network. Only a change to "net-b"
  // reloads the policy.
  h.engine->on_path_update(path("net-a"));
  EXPECT_TRUE(h.st().switches.local_authority_policy_on);  // same network: not read
  h.engine->on_path_update(path("net-b"));
  EXPECT_FALSE(h.st().switches.local_authority_policy_on);
  EXPECT_EQ(h.counter("local_authority.policy_off"), 1u);
}

TEST(EngineNetwork, RestoreSeedsLatencyFromValidItemsOnly) {
  EngineHarness h;
  // Items are comma-separated "fingerprint=value" pairs. "a=10", "=5" (empty fingerprint) and
  // "d=+7" are kept. "b=x", "c" with no '=', "e=-1" and a value one past the largest uint64_t are
  // each skipped, which leaves 3 windows.
  h.delegate->store_text("p95.doq", "a=10,b=x,c,=5,d=+7,e=-1,f=18446744073709551616");
  h.delegate->store_text("p95.doh", "net-a|wlan0=420");
  h.delegate->store_text("p95.udp", "a=10");
  h.engine->restore_persisted();
  const auto& doq = h.st().stats.at(TransportKind::Doq);
  EXPECT_EQ(doq.p95("a"), 10u);
  EXPECT_EQ(doq.p95(""), 5u);
  EXPECT_EQ(doq.p95("d"), 7u);
  EXPECT_EQ(doq.windows.size(), 3u);
  EXPECT_EQ(h.st().stats.at(TransportKind::Doh).p95("net-a|wlan0"), 420u);
  EXPECT_TRUE(h.st().stats.at(TransportKind::Udp).windows.empty());
  const auto loads = h.delegate->load_calls();
  // The load order shows p95.udp is never read: the UDP value stored above seeds nothing.
  EXPECT_EQ(loads, (std::vector<std::string>{"p95.doq", "p95.doh", "policy.local_authority", "ladder.throttle"}));

  // Text that is not UTF-8 seeds nothing.
  EngineHarness bad;
  // One invalid UTF-8 byte discards the whole value, even the valid "a=1" before it.
  bad.delegate->store("p95.doq", Bytes{'a', '=', '1', 0xc3});
  bad.engine->restore_persisted();
  EXPECT_TRUE(bad.st().stats.at(TransportKind::Doq).windows.empty());
}

TEST(EngineNetwork, PersistedValuesSurviveANewEngine) {
  // Kept outside the harness scope, so what the first engine stored can be handed to a second
  // engine.
  std::shared_ptr<testing::RecordingDelegate> delegate;
  std::string throttle;
  {
    EngineHarness h;
    delegate = h.delegate;
    h.set_path();
    auto& st = h.st();
    // One sample per fingerprint, so each stored p95 equals that sample, as the expected
    // "fingerprint=value" strings show.
    st.stats.at(TransportKind::Doq).record_success("net-a|wlan0", 80, h.now());
    st.stats.at(TransportKind::Doh).record_success("net-b|eth0", 120, h.now());
    st.stats.at(TransportKind::Udp).record_success("net-a|wlan0", 30, h.now());
    st.ladder.restart_count = 2;
    st.ladder.window_start = h.now() - 1'000;
    st.ladder.backoff = 120'000;
    st.ladder.next_allowed = h.now() + 60'000;
    // The ladder throttle is written here explicitly. The p95 values appear in storage only after
    // shutdown.
    h.steps().persist_ladder_throttle();
    throttle = text(delegate->stored("ladder.throttle"));
    delegate->store_text("policy.local_authority", "off");
    h.engine->shutdown();
  }
  EXPECT_EQ(text(delegate->stored("p95.doq")), "net-a|wlan0=80");
  EXPECT_EQ(text(delegate->stored("p95.doh")), "net-b|eth0=120");
  EXPECT_EQ(text(delegate->stored("p95.udp")), "net-a|wlan0=30");
  ASSERT_FALSE(throttle.empty());

  testing::ScriptedSet scripts;
  clock::SimClock clock(1'000'000);
  // A separate engine on its own clock, reading the first engine's stored values through the same
  // delegate.
  Engine fresh(std::make_shared<clock::SimClock>(clock), delegate, EngineConfig{}, scripts.make_transports());
  fresh.restore_persisted();
  const auto& s = EngineInspector::state(fresh);
  EXPECT_EQ(s.stats.at(TransportKind::Doq).p95("net-a|wlan0"), 80u);
  EXPECT_EQ(s.stats.at(TransportKind::Doh).p95("net-b|eth0"), 120u);
  EXPECT_TRUE(s.stats.at(TransportKind::Udp).windows.empty());  // never read back
  EXPECT_FALSE(s.switches.local_authority_policy_on);
  EXPECT_EQ(s.ladder.restart_count, 2u);
  // On a clock reading 1,000,000, the window start is 1,000 ms before it and the next allowed run
  // 60,000 ms after it, as they were set in the first engine. The running state is not restored
  // and stays Idle.
  EXPECT_EQ(s.ladder.window_start, 999'000u);
  EXPECT_EQ(s.ladder.backoff, 120'000u);
  EXPECT_EQ(s.ladder.next_allowed, 1'060'000u);
  EXPECT_EQ(s.ladder.state, health::RunState::Idle);
}

TEST(EngineNetwork, AMalformedThrottleIsIgnored) {
  // A leading 2, only four fields, or a non-numeric field makes the whole throttle be ignored. The
  // backoff stays at its initial value and the restart count at zero.
  for (const char* bad : {"2|0|0|30000|0", "1|0|0|30000", "1|0|0|abc|0"}) {
    EngineHarness h;
    h.delegate->store_text("ladder.throttle", bad);
    h.engine->restore_persisted();
    EXPECT_EQ(h.st().ladder.backoff, health::kInitialBackoffMs) << bad;
    EXPECT_EQ(h.st().ladder.restart_count, 0u);
  }
}

TEST(EngineNetwork, SmallEntryPointsCount) {
  EngineHarness h;
  // note_non_dns_traffic stamps the current time. Each count_ entry point bumps its own counter by
  // exactly one.
  h.engine->note_non_dns_traffic();
  EXPECT_EQ(h.st().activity.non_dns_seen_at, h.now());
  h.engine->count_detached_drop();
  h.engine->count_sinkholed_non_dns();
  h.engine->count_plain_forward_rejected();
  h.engine->count_plain_forward_spawn_failed();
  for (const char* name :
       {"tun_detached_drop", "sinkholed_non_dns_dropped", "plain_forward_rejected", "plain_forward_spawn_failed"})
    EXPECT_EQ(h.counter(name), 1u) << name;
}

}  // namespace
}  // namespace norvale
