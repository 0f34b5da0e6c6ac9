/*
 * Tests the engine's state record and how it is projected to a protection state. Covered are the
 * initial values, reports of projection changes to the delegate, a table of setups and their
 * projections, switching protection and mode, parking time, delivery stalls, shutdown and the
 * transport summary. Each test builds an EngineHarness, writes fields through st() or calls engine
 * methods, and then checks state, delegate reports, counters and the outputs drained by take().
 * Many cases write fields directly, so the projection is checked against hand-set state rather
 * than against event sequences.
 */
#include <gtest/gtest.h>

#include "support/engine_harness.h"

namespace norvale {
namespace {

using testing::EngineHarness;
using testing::HarnessOptions;

// Doh and Udp transports are turned off in the options, yet the stats map still holds three
// entries, so stats are keyed by kind whether or not a transport exists. The grace window is
// expected at start plus 30,000 ms and the reopen clock at start itself. A fresh engine is
// expected to have protection on, fast liveness, the awake flag, client ids from 1, a 10,000-entry
// cache and generation 0.
TEST(EngineState, CreationFillsEveryKindAndStartsTheGraceAndReopenClock) {
  HarnessOptions options;
  options.doh = false;
  options.udp = false;
  EngineHarness h(options);
  auto& st = h.st();
  ASSERT_EQ(st.stats.size(), 3u);  // Doh and Udp are present without transports
  EXPECT_EQ(st.stats.at(TransportKind::Doh).kind, TransportKind::Doh);
  EXPECT_EQ(st.wedge.grace_until, h.start() + 30'000);
  EXPECT_EQ(st.activity.last_reopen_at, h.start());
  EXPECT_EQ(st.switches.last_state, 255);
  EXPECT_EQ(st.next_client_id, 1u);
  EXPECT_EQ(st.cache.capacity(), 10'000u);
  EXPECT_TRUE(st.switches.protection_enabled);
  EXPECT_TRUE(st.activity.fast_liveness);
  EXPECT_TRUE(st.activity.awake);
  EXPECT_EQ(h.engine->transport_generation(TransportKind::Udp), 0u);
}

// Two reprojections report AwaitingSetup once and bump its counter once, so the delegate only
// hears about changes. Setting the trusted flag twice then adds a single Protected, which shows
// that the setter reprojects and that its repeat is suppressed too.
TEST(EngineState, FirstProjectionIsReportedAndRepeatsAreNot) {
  HarnessOptions options;
  options.warning_ca_trusted = false;
  EngineHarness h(options);
  h.steps().reproject_state();
  h.steps().reproject_state();
  EXPECT_EQ(h.delegate->states(), std::vector<ProtectionState>{ProtectionState::AwaitingSetup});
  EXPECT_EQ(h.counter("state.awaiting_setup"), 1u);
  h.engine->set_warning_ca_trusted(true);
  h.engine->set_warning_ca_trusted(true);
  EXPECT_EQ(h.delegate->states(),
            (std::vector<ProtectionState>{ProtectionState::AwaitingSetup, ProtectionState::Protected}));
}

// Each row sets up the state and names the projection expected.
struct ProjectionCase {
  // Streamed with a failed expectation so the failing row can be found.
  const char* name;
  // Captureless lambdas in the table convert to this plain function pointer; it mutates the fresh
  // harness before protection_state() is read.
  void (*setup)(EngineHarness&);
  ProtectionState expected;
};

// Marks plain UDP as having succeeded one second ago. This is the base for the plain-tier rows,
// and on its own it projects FailOpen.
void udp_serving(EngineHarness& h) { h.st().stats.at(TransportKind::Udp).last_success_at_ms = h.now() - 1'000; }

// Disabled outranks full VPN, and full VPN outranks portal passthrough. fail_open alone stays
// Protected until set_path supplies a satisfied path. The no-internet boundary is exact: 3 race
// failures with the first one 8,000 ms ago give NoInternet, 7,999 ms stays FailOpen, and the
// latched flag gives NoInternet with no timing set.
const ProjectionCase kProjectionCases[] = {
    {"secure", [](EngineHarness&) {}, ProtectionState::Protected},
    {"awaiting setup", [](EngineHarness& h) { h.st().switches.warning_ca_trusted = false; }, ProtectionState::AwaitingSetup},
    {"disabled beats everything",
     [](EngineHarness& h) {
       // Disabled wins even though full VPN mode alone would project Protected.
       h.st().switches.protection_enabled = false;
       h.st().switches.mode = CoreMode::FullVpnActive;
     },
     ProtectionState::Disabled},
    {"full vpn",
     [](EngineHarness& h) {
       h.st().switches.mode = CoreMode::FullVpnActive;
       // Passthrough is set as well, to show that full VPN takes precedence over portal
       // passthrough.
       h.st().portal.passthrough = true;
     },
     ProtectionState::Protected},
    {"portal", [](EngineHarness& h) { h.st().portal.passthrough = true; }, ProtectionState::PortalPassthrough},
    {"fail open needs a satisfied path", [](EngineHarness& h) { h.st().failures.fail_open = true; },
     ProtectionState::Protected},
    {"fail open",
     [](EngineHarness& h) {
       // set_path() is what turns the same fail_open flag into FailOpen; the previous row has no
       // path and projects Protected.
       h.set_path();
       h.st().failures.fail_open = true;
     },
     ProtectionState::FailOpen},
    {"no internet after 8 s of failures",
     [](EngineHarness& h) {
       h.set_path();
       h.st().failures.fail_open = true;
       h.st().failures.race_failures = 3;
       h.st().failures.first_race_failure_at = h.now() - 8'000;
     },
     ProtectionState::NoInternet},
    {"not yet no internet",
     [](EngineHarness& h) {
       h.set_path();
       h.st().failures.fail_open = true;
       h.st().failures.race_failures = 3;
       h.st().failures.first_race_failure_at = h.now() - 7'999;
     },
     ProtectionState::FailOpen},
    {"latched no internet",
     [](EngineHarness& h) {
       h.set_path();
       h.st().failures.fail_open = true;
       // The latch alone is enough: no failure count or time is set.
       h.st().failures.no_internet_latched = true;
     },
     ProtectionState::NoInternet},
    {"plain tier unjudged", udp_serving, ProtectionState::FailOpen},
    {"plain tier judged filtered",
     [](EngineHarness& h) {
       udp_serving(h);
       // A verdict for the current fingerprint that marks the plain tier filtered restores
       // Protected despite the recent UDP success.
       h.st().plain_tier.verdict = PlainTierVerdict{h.st().network.fingerprint, true};
     },
     ProtectionState::Protected},
    {"plain tier judged unfiltered",
     [](EngineHarness& h) {
       udp_serving(h);
       h.st().plain_tier.verdict = PlainTierVerdict{h.st().network.fingerprint, false};
     },
     ProtectionState::FailOpen},
    {"verdict of another network",
     [](EngineHarness& h) {
       udp_serving(h);
       // A verdict keyed to a different fingerprint is ignored, so this row matches the unjudged
       // one.
       h.st().plain_tier.verdict = PlainTierVerdict{"other|net", true};
     },
     ProtectionState::FailOpen},
    {"first sentinel in flight",
     [](EngineHarness& h) {
       udp_serving(h);
       h.st().plain_tier.sentinel_count = 1;
       // One sentinel sent 1,999 ms ago with a block address known is still within its window, so
       // Protected. The next row, at exactly 2,000 ms, is overdue and falls to FailOpen.
       h.st().plain_tier.sentinel_sent_at = h.now() - 1'999;
       h.st().block_log.block_address = std::array<uint8_t, 4>{192, 0, 2, 10};
     },
     ProtectionState::Protected},
    {"first sentinel overdue",
     [](EngineHarness& h) {
       udp_serving(h);
       h.st().plain_tier.sentinel_count = 1;
       h.st().plain_tier.sentinel_sent_at = h.now() - 2'000;
       h.st().block_log.block_address = std::array<uint8_t, 4>{192, 0, 2, 10};
     },
     ProtectionState::FailOpen},
    {"plain success older than an encrypted one",
     [](EngineHarness& h) {
       udp_serving(h);
       // An encrypted success of the same age keeps Protected: a plain success that is not newer
       // than the encrypted one does not pull the projection down.
       h.st().stats.at(TransportKind::Doh).last_success_at_ms = h.now() - 1'000;
     },
     ProtectionState::Protected},
    {"plain success too old",
     [](EngineHarness& h) { h.st().stats.at(TransportKind::Udp).last_success_at_ms = h.now() - 90'001; },
     ProtectionState::Protected},
};

// Each row gets a fresh harness so no setup leaks into the next. The last row shows that a UDP
// success 90,001 ms old no longer makes the plain tier count.
TEST(EngineState, ProjectionTable) {
  for (const auto& c : kProjectionCases) {
    EngineHarness h;
    c.setup(h);
    EXPECT_EQ(h.engine->protection_state(), c.expected) << c.name;
  }
}

// Unlike protection_state(), reprojection writes back. Once the 3-failure, 8,000 ms threshold is
// met, it sets no_internet_latched, bumps the counter and reports NoInternet. That latch is what
// the latched table row relies on.
TEST(EngineState, ReprojectionLatchesNoInternet) {
  EngineHarness h;
  h.set_path();
  h.st().failures.fail_open = true;
  h.st().failures.race_failures = 3;
  h.st().failures.first_race_failure_at = h.now() - 8'000;
  h.steps().reproject_state();
  EXPECT_TRUE(h.st().failures.no_internet_latched);
  EXPECT_EQ(h.counter("state.no_internet"), 1u);
  EXPECT_EQ(h.delegate->states().back(), ProtectionState::NoInternet);
}

TEST(EngineState, ProtectionOffAnswersEveryPendingClientAndResets) {
  EngineHarness h;
  h.set_path({"192.168.1.1"}, true, {"corp.internal"});
  uint64_t raced = h.submit("example.com", 0x1111);
  uint64_t joined = h.submit("example.com", 0x2222);
  uint64_t local = h.submit("printer.lan", 0x3333);
  // Drains the submits' sends so the next take() holds only what switching off produced.
  h.take();
  // An orphan with id 999 on Doh, expiring 3,000 ms out; the single Doh cancel checked below must
  // carry this id.
  h.st().races.orphans.emplace(999, Orphan{{"x.example", 1, 1, false}, TransportKind::Doh, 0, h.now() + 3'000});
  h.st().failures.fail_open = true;
  h.st().wedge.stall_since = h.now();
  h.st().ladder.state = health::RunState::Running;

  h.engine->set_protection_enabled(false);
  auto out = h.take();
  const std::vector<std::pair<uint64_t, uint16_t>> clients = {{raced, 0x1111}, {joined, 0x2222}, {local, 0x3333}};
  for (auto [client, txid] : clients) {
    auto a = EngineHarness::answer_for(out, client);
    ASSERT_TRUE(a) << client;
    EXPECT_EQ(EngineHarness::rcode(a->bytes), 2);
    EXPECT_EQ(EngineHarness::txid(a->bytes), txid);
  }
  EXPECT_TRUE(h.st().races.by_id.empty());
  EXPECT_TRUE(h.st().plain.pending.empty());
  EXPECT_TRUE(h.st().races.orphans.empty());
  ASSERT_EQ(h.doh().cancels().size(), 1u);
  EXPECT_EQ(h.doh().cancels()[0].id, 999u);
  EXPECT_FALSE(h.st().failures.fail_open);
  EXPECT_FALSE(h.st().wedge.stall_since);
  EXPECT_FALSE(h.st().wedge.unserved_since);
  EXPECT_EQ(h.st().wedge.unserved_count, 0u);
  EXPECT_FALSE(h.st().ladder.running());
  EXPECT_EQ(h.delegate->states().back(), ProtectionState::Disabled);

  // Off stays off quietly: queries get SERVFAIL without touching the transports.
  size_t states = h.delegate->states().size();
  h.engine->set_protection_enabled(false);
  EXPECT_EQ(h.delegate->states().size(), states);
  // The DoQ send count is recorded so the check below shows the new query reached no transport.
  size_t sends = h.doq().sends().size();
  uint64_t id = h.submit("example.org", 0x4444);
  auto a = EngineHarness::answer_for(h.take(), id);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::rcode(a->bytes), 2);
  EXPECT_EQ(h.doq().sends().size(), sends);
}

// With protection already on, the call is a no-op: nothing is reported, and the fail-open flag,
// race failures and unserved count are all kept.
TEST(EngineState, SwitchingOnAnEnabledEngineDoesNothing) {
  EngineHarness h;
  h.set_path();
  h.st().failures.fail_open = true;
  h.st().failures.race_failures = 3;
  h.st().wedge.unserved_count = 2;
  h.engine->set_protection_enabled(true);
  EXPECT_TRUE(h.delegate->states().empty());
  EXPECT_TRUE(h.st().failures.fail_open);
  EXPECT_EQ(h.st().failures.race_failures, 3u);
  EXPECT_EQ(h.st().wedge.unserved_count, 2u);
}

// The count is set after switching off, so this shows that switching on resets nothing; it still
// reports Protected.
TEST(EngineState, SwitchingOnAgainResetsNothing) {
  EngineHarness h;
  h.engine->set_protection_enabled(false);
  h.st().failures.race_failures = 2;
  h.engine->set_protection_enabled(true);
  EXPECT_EQ(h.st().failures.race_failures, 2u);
  EXPECT_EQ(h.delegate->states().back(), ProtectionState::Protected);
}

// Entering full VPN mode clears fail-open, race failures and the unserved count and reports
// Protected. Repeating the same mode reports nothing. Switching to DnsOnly keeps a failure count
// that was set beforehand.
TEST(EngineState, FullVpnModeResetsAndProjectsProtectedWhileDnsOnlyResetsNothing) {
  EngineHarness h;
  h.set_path();
  h.st().failures.fail_open = true;
  h.st().failures.race_failures = 4;
  h.st().wedge.unserved_count = 3;
  h.st().wedge.unserved_since = h.now();
  h.steps().reproject_state();
  EXPECT_EQ(h.delegate->states().back(), ProtectionState::FailOpen);

  h.engine->set_mode(CoreMode::FullVpnActive);
  EXPECT_FALSE(h.st().failures.fail_open);
  EXPECT_EQ(h.st().failures.race_failures, 0u);
  EXPECT_EQ(h.st().wedge.unserved_count, 0u);
  EXPECT_EQ(h.delegate->states().back(), ProtectionState::Protected);

  size_t states = h.delegate->states().size();
  h.engine->set_mode(CoreMode::FullVpnActive);
  EXPECT_EQ(h.delegate->states().size(), states);

  h.st().failures.race_failures = 5;
  h.engine->set_mode(CoreMode::DnsOnly);
  EXPECT_EQ(h.st().failures.race_failures, 5u);
  EXPECT_EQ(h.engine->core_mode(), CoreMode::DnsOnly);
}

// park_ms gives the time to the next due work capped by its argument, and 1 rather than 0 once
// work is overdue. Its argument is returned when nothing is pending.
TEST(EngineState, ParkMs) {
  EngineHarness h;
  EXPECT_EQ(h.engine->park_ms(60'000), 60'000u);  // nothing pending
  h.set_path();
  h.submit("example.com", 1);  // a race: its second launch is 250 ms away
  EXPECT_EQ(h.engine->park_ms(60'000), 250u);
  EXPECT_EQ(h.engine->park_ms(100), 100u);
  h.advance(5'000);  // everything overdue
  EXPECT_EQ(h.engine->park_ms(60'000), 1u);
}

// The stall starts at the first failed delivery. A second failure 10 ms later keeps that start,
// and a single success clears it.
TEST(EngineState, DeliveryFailuresOpenAStallThatASuccessCloses) {
  EngineHarness h;
  h.engine->note_delivery(false);
  uint64_t first = h.now();
  h.advance(10);
  h.engine->note_delivery(false);
  EXPECT_EQ(h.st().wedge.stall_since, first);
  h.engine->note_delivery(true);
  EXPECT_FALSE(h.st().wedge.stall_since);
}

// A 42 ms DoH sample for the current fingerprint is persisted under p95.doh as fingerprint=value,
// and that fingerprint reads net-a|wlan0. DoQ has no sample, so nothing is stored for it. Counters
// go out once as a health.counters event, and every pending client gets rcode 2.
TEST(EngineState, ShutdownAnswersEveryPendingClientAndPersistsLatency) {
  EngineHarness h;
  h.set_path();
  h.st().stats.at(TransportKind::Doh).record_success(h.st().network.fingerprint, 42, h.now());
  uint64_t raced = h.submit("example.com", 0x1111);
  uint64_t local = h.submit("printer.lan", 0x2222);
  h.take();
  h.engine->shutdown();
  auto out = h.take();
  for (uint64_t id : {raced, local}) {
    auto a = EngineHarness::answer_for(out, id);
    ASSERT_TRUE(a);
    EXPECT_EQ(EngineHarness::rcode(a->bytes), 2);
  }
  auto stored = h.delegate->stored("p95.doh");
  ASSERT_TRUE(stored);
  EXPECT_EQ(std::string(stored->begin(), stored->end()), "net-a|wlan0=42");
  EXPECT_FALSE(h.delegate->stored("p95.doq"));  // nothing measured
  EXPECT_EQ(h.delegate->events_with_key("health.counters").size(), 1u);
  EXPECT_TRUE(h.st().races.by_id.empty());
  EXPECT_TRUE(h.st().plain.pending.empty());
}

// Kinds are listed alphabetically, with ages in ms or never. Udp's cooldown ending 1 ms ahead
// makes its dial_allowed false.
TEST(EngineState, TransportSummaryListsEveryKindSorted) {
  EngineHarness h;
  h.st().stats.at(TransportKind::Doh).last_success_at_ms = h.now() - 1'200;
  h.st().stats.at(TransportKind::Udp).consec_fail = 3;
  h.st().stats.at(TransportKind::Udp).demoted = true;
  h.st().stats.at(TransportKind::Udp).cooldown_until_ms = h.now() + 1;
  EXPECT_EQ(h.steps().transport_summary(h.now()),
            "doh[last_success_age_ms=1200 consec_fail=0 demoted=false dial_allowed=true] "
            "doq[last_success_age_ms=never consec_fail=0 demoted=false dial_allowed=true] "
            "udp[last_success_age_ms=never consec_fail=3 demoted=true dial_allowed=false]");
}

}  // namespace
}  // namespace norvale
