/*
 * Tests how the engine handles transport results. The first answer of a race reaches every waiter
 * and is cached once, and the losers are cancelled. Plain UDP answers are served uncached and
 * trigger a sentinel check. Results from superseded attempts or older generations are dropped,
 * failures are counted by class and feed the breaker, and answers for local names may go to the
 * network's resolver. Bench starts each test with a path and the clock at T0. tick_at moves the
 * clock, polls results and returns the output, while answer_last/fail_last script the outcome of
 * the latest send on a transport.
 */
#include <gtest/gtest.h>

#include "dns.h"
#include "support/engine_harness.h"

namespace norvale {
namespace {

using testing::EngineHarness;
using testing::HarnessOptions;
using testing::Script;

constexpr uint64_t T0 = 10'000;  // past the breaker's start-up grace
// The key of an A query for example.com, class IN, DO clear.
const cache::CacheKey kExample{"example.com", 1, 1, false};

// A harness with a path, its clock at T0.
struct Bench : EngineHarness {
  // set_path must come before tick_at(T0), so the path is in place when the clock reaches T0.
  explicit Bench(HarnessOptions options = {}) : EngineHarness(options) {
    set_path();
    tick_at(T0);
  }
  // Answers the most recent send on the script with an A record, so its upstream id matches.
  void answer_last(Script& script, std::array<uint8_t, 4> addr = {93, 184, 216, 34}) {
    auto sent = last_send(script);
    script.answer(sent.id, answer_a(sent.query, addr));
  }
  void fail_last(Script& script, TransportErrorClass cls) { script.fail(last_send(script).id, cls); }
};

TEST(EngineResults, TheFirstAnswerWinsReachesEveryWaiterAndIsCachedOnce) {
  Bench h;
  // A non-zero streak, so the test can see an encrypted answer reset it.
  h.st().activity.sign_fail_streak = 2;
  uint64_t a = h.submit("example.com", 0x0a0a);
  uint64_t b = h.submit("example.com", 0x0b0b);
  h.tick_at(T0 + 250);  // HTTPS joins the race
  const auto doh_attempt = EngineHarness::last_send(h.doh());

  h.answer_last(h.doq());
  // QUIC was sent at T0 and answered at T0+300, so its recorded latency, and with one sample its
  // p95, is 300.
  auto out = h.tick_at(T0 + 300);
  auto answers = EngineHarness::answers(out);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].id, a);
  EXPECT_EQ(EngineHarness::txid(answers[0].bytes), 0x0a0a);
  EXPECT_EQ(answers[1].id, b);
  EXPECT_EQ(EngineHarness::txid(answers[1].bytes), 0x0b0b);
  EXPECT_EQ(h.counter("answered.doq"), 1u);
  // HTTPS, launched at T0+250, loses. It is counted and cancelled by its attempt id.
  EXPECT_EQ(h.counter("lost_by_latency_or_cancel"), 1u);
  ASSERT_EQ(h.doh().cancels().size(), 1u);
  EXPECT_EQ(h.doh().cancels()[0].id, doh_attempt.id);
  EXPECT_EQ(h.st().activity.sign_fail_streak, 0u);
  EXPECT_EQ(h.st().stats.at(TransportKind::Doq).p95(h.st().network.fingerprint), 300u);
  EXPECT_EQ(h.st().activity.last_send_at, h.now());
  EXPECT_FALSE(h.st().failures.liveness_anchor_at);
  EXPECT_FALSE(h.st().activity.fast_liveness);
  EXPECT_EQ(h.st().wedge.unserved_count, 0u);
  EXPECT_EQ(h.st().cache.size(), 1u);
  // Both waiters were served from one answer, and one cache entry was stored.
  EXPECT_TRUE(h.st().cache.get_fresh(kExample, h.now()));

  // The loser's answer, if it still comes, is nobody's.
  h.doh().answer(doh_attempt.id, EngineHarness::answer_a(doh_attempt.query, {1, 1, 1, 1}));
  out = h.tick_at(T0 + 320);
  EXPECT_TRUE(EngineHarness::answers(out).empty());
  EXPECT_EQ(h.counter("answered.doh"), 0u);
  EXPECT_EQ(h.st().cache.get_fresh(kExample, h.now()).value_or(Bytes{}).size(), answers[0].bytes.size());
  EXPECT_EQ(dns::first_a_record(*h.st().cache.get_fresh(kExample, h.now())),
            (std::array<uint8_t, 4>{93, 184, 216, 34}));
}

// An encrypted answer clears fail-open and the race-failure record, drops the floor forward from
// the pending plain entries, and reports Protected.
TEST(EngineResults, AnAnswerEndsTheFallOpenAndWithdrawsTheFloorForward) {
  Bench h;
  h.st().failures.fail_open = true;
  h.st().failures.race_failures = 4;
  h.st().failures.first_race_failure_at = h.now();
  h.submit("example.com", 1);
  auto floor = EngineHarness::forwards(h.take());
  ASSERT_EQ(floor.size(), 1u);
  h.answer_last(h.doq());
  h.tick_at(T0 + 30);
  EXPECT_FALSE(h.st().failures.fail_open);
  EXPECT_EQ(h.st().failures.race_failures, 0u);
  EXPECT_FALSE(h.st().failures.first_race_failure_at);
  EXPECT_EQ(h.st().plain.pending.count(floor[0].id), 0u);
  EXPECT_EQ(h.delegate->states().back(), ProtectionState::Protected);
}

TEST(EngineResults, PlainUdpAnswersAreServedNotCachedAndCheckThePlainTier) {
  Bench h;
  // Both encrypted kinds cool, so the race goes to plain UDP first.
  for (auto k : {TransportKind::Doq, TransportKind::Doh}) h.st().stats.at(k).cooldown_until_ms = h.now() + 30'000;
  uint64_t client = h.submit("example.com", 0x0c0c);
  h.answer_last(h.udp());
  auto out = h.tick_at(T0 + 20);
  auto a = EngineHarness::answer_for(out, client);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::txid(a->bytes), 0x0c0c);
  // Plain answers reach the client but are never cached.
  EXPECT_EQ(h.st().cache.size(), 0u);
  EXPECT_EQ(h.counter("answered.udp"), 1u);
  EXPECT_EQ(h.counter("plain_upstream.served"), 1u);
  // No block address to check against yet.
  EXPECT_EQ(h.counter("plain_tier.unverifiable"), 1u);
  // With no block address the sentinel is counted but not sent: UDP still shows only the client's
  // query, and the state stays FailOpen.
  EXPECT_EQ(h.st().plain_tier.sentinel_count, 1u);
  EXPECT_EQ(h.udp().sends().size(), 1u);
  EXPECT_EQ(h.delegate->states().back(), ProtectionState::FailOpen);  // plain tier serving, unjudged
}

// With a block address known, the first plain answer sends a UDP sentinel for "plaincheck-1." plus
// the calibration name. Its answer decides the verdict: the block address means filtered
// (Protected), any other address means intercepted (FailOpen plus an event).
TEST(EngineResults, ThePlainTierSentinelSettlesTheVerdict) {
  for (bool filtered : {true, false}) {
    Bench h;
    const std::array<uint8_t, 4> block{192, 0, 2, 10};
    h.st().block_log.block_address = block;
    h.st().block_log.block_address_learned_at = h.now();
    for (auto k : {TransportKind::Doq, TransportKind::Doh}) h.st().stats.at(k).cooldown_until_ms = h.now() + 30'000;
    h.submit("example.com", 1);
    h.answer_last(h.udp());
    h.tick_at(T0 + 20);
    EXPECT_EQ(h.counter("plain_tier.sentinel"), 1u);
    auto sentinel = EngineHarness::last_send(h.udp());
    auto q = dns::parse_question(sentinel.query);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "plaincheck-1." + h.st().block_log.calibration_name());
    // The sentinel is not indexed, so no client query can join it.
    EXPECT_EQ(h.st().races.index.count({q->name, 1, 1, false}), 0u);  // nobody joins the sentinel

    // A second plain answer within a minute sends no second sentinel.
    h.submit("example.org", 2);
    auto second = EngineHarness::last_send(h.udp());
    h.udp().answer(second.id, EngineHarness::answer_a(second.query));
    h.tick_at(T0 + 40);
    // A second plain answer 20 ms later sends no second sentinel.
    EXPECT_EQ(h.counter("plain_tier.sentinel"), 1u);

    h.udp().answer(sentinel.id, EngineHarness::answer_a(sentinel.query, filtered ? block : std::array<uint8_t, 4>{8, 8, 8, 8}));
    auto out = h.tick_at(T0 + 60);
    // The sentinel's answer is consumed internally; no client sees it.
    EXPECT_TRUE(EngineHarness::answers(out).empty());
    ASSERT_TRUE(h.st().plain_tier.verdict);
    EXPECT_EQ(h.st().plain_tier.verdict->filtered, filtered);
    EXPECT_EQ(h.st().plain_tier.verdict->fingerprint, h.st().network.fingerprint);
    EXPECT_EQ(h.counter("plain_tier.verified"), filtered ? 1u : 0u);
    EXPECT_EQ(h.counter("plain_tier.intercepted"), filtered ? 0u : 1u);
    EXPECT_EQ(h.delegate->events_with_key("plain_tier.intercepted").size(), filtered ? 0u : 1u);
    EXPECT_EQ(h.delegate->states().back(), filtered ? ProtectionState::Protected : ProtectionState::FailOpen);
  }
}

// The sentinel was sent at T0+20, so its 1'500 ms soft deadline falls at T0+1'520. At T0+1'519
// nothing is cancelled; at T0+1'520 it is cancelled, counted as a UDP timeout and a failed probe,
// and no verdict is set.
TEST(EngineResults, AnUnansweredSentinelGivesUpAtItsSoftDeadline) {
  Bench h;
  h.st().block_log.block_address = std::array<uint8_t, 4>{192, 0, 2, 10};
  h.st().block_log.block_address_learned_at = h.now();
  for (auto k : {TransportKind::Doq, TransportKind::Doh}) h.st().stats.at(k).cooldown_until_ms = h.now() + 30'000;
  h.submit("example.com", 1);
  h.answer_last(h.udp());
  h.tick_at(T0 + 20);
  const auto sentinel = EngineHarness::last_send(h.udp());
  ASSERT_EQ(h.counter("plain_tier.sentinel"), 1u);

  h.tick_at(T0 + 1'519);
  EXPECT_TRUE(h.udp().cancels().empty());
  h.tick_at(T0 + 1'520);
  ASSERT_EQ(h.udp().cancels().size(), 1u);
  EXPECT_EQ(h.udp().cancels()[0].id, sentinel.id);
  EXPECT_EQ(h.counter("timeout.udp"), 1u);
  EXPECT_EQ(h.counter("probe_failed"), 1u);
  for (const auto& [id, race] : h.st().races.by_id) EXPECT_FALSE(race.sentinel);
  EXPECT_FALSE(h.st().plain_tier.verdict);
}

TEST(EngineResults, ResultsOfSupersededOrOlderGenerationsAreDropped) {
  Bench h;
  uint64_t client = h.submit("example.com", 0x0d0d);
  const auto old = EngineHarness::last_send(h.doq());
  // Reopening re-sends the race's attempt under a new id and cancels the old one.
  h.engine->reopen_transports(h.now(), false);
  const auto resent = EngineHarness::last_send(h.doq());
  ASSERT_NE(resent.id, old.id);
  EXPECT_EQ(h.doq().cancels().back().id, old.id);

  // Both an answer and a failure for the cancelled id are ignored and count nothing.
  h.doq().answer(old.id, EngineHarness::answer_a(old.query));
  h.doq().fail(old.id, TransportErrorClass::Other);
  auto out = h.tick_at(T0 + 10);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(h.counter("answered.doq"), 0u);
  EXPECT_EQ(h.counter("hard_failure.doq"), 0u);

  // An attempt whose transport generation moved on without a re-send is dropped too.
  h.st().stats.at(TransportKind::Doq).generation += 1;
  h.doq().answer(resent.id, EngineHarness::answer_a(resent.query));
  out = h.tick_at(T0 + 20);
  EXPECT_TRUE(EngineHarness::answers(out).empty());
  EXPECT_EQ(h.counter("answered.doq"), 0u);
  EXPECT_EQ(h.st().races.by_id.size(), 1u);  // the race goes on to its deadline

  // Nothing answered the race, so at its 2'000 ms deadline the client gets SERVFAIL.
  out = h.tick_at(T0 + 2'000);
  auto a = EngineHarness::answer_for(out, client);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::rcode(a->bytes), 2);
}

TEST(EngineResults, AReopenedRaceIsAnsweredByItsResentAttempt) {
  Bench h;
  uint64_t client = h.submit("example.com", 0x0d0d);
  const auto old = EngineHarness::last_send(h.doq());
  h.engine->reopen_transports(h.now(), false);
  const auto resent = EngineHarness::last_send(h.doq());
  h.doq().answer(old.id, EngineHarness::answer_a(old.query, {1, 1, 1, 1}));
  h.doq().answer(resent.id, EngineHarness::answer_a(resent.query));
  auto out = h.tick_at(T0 + 10);
  auto a = EngineHarness::answer_for(out, client);
  ASSERT_TRUE(a);
  EXPECT_EQ(dns::first_a_record(a->bytes), (std::array<uint8_t, 4>{93, 184, 216, 34}));
  EXPECT_EQ(h.counter("answered.doq"), 1u);
  EXPECT_EQ(h.st().races.by_id.count(1), 0u);
}

// One failure class with the counter it should tick and the expected consecutive-failure count
// afterwards.
struct FailureCase {
  TransportErrorClass cls;
  const char* counter;
  uint32_t consec_fail;  // only hard failures feed the breaker
};

// Every class moves the race on to HTTPS at once. Only Timeout, Other and Cert raise QUIC's
// consecutive-failure count, and only SignFail emits a sign_fail event.
TEST(EngineResults, FailuresAreCountedByClassAndMoveTheRaceOn) {
  const FailureCase cases[] = {
      {TransportErrorClass::Timeout, "hard_failure.doq", 1},
      {TransportErrorClass::Other, "hard_failure.doq", 1},
      {TransportErrorClass::Cert, "hard_failure.doq", 1},
      {TransportErrorClass::Unreachable, "path_unreachable.doq", 0},
      {TransportErrorClass::SignFail, "sign_fail.doq", 0},
  };
  for (const auto& c : cases) {
    Bench h;
    h.submit("example.com", 1);
    h.fail_last(h.doq(), c.cls);
    auto out = h.tick_at(T0 + 10);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(h.counter(c.counter), 1u) << c.counter;
    EXPECT_EQ(h.engine->transport_failures(TransportKind::Doq), c.consec_fail) << c.counter;
    EXPECT_EQ(h.doh().sends().size(), 1u) << c.counter;  // the next kind takes over at once
    EXPECT_EQ(h.delegate->events_with_key("sign_fail").size(), c.cls == TransportErrorClass::SignFail ? 1u : 0u);
  }
}

TEST(EngineResults, TheLastAttemptFailingEndsTheRaceButNotWhileOthersRun) {
  Bench h;
  // UDP cooling leaves HTTPS as the only fallback.
  h.st().stats.at(TransportKind::Udp).cooldown_until_ms = h.now() + 30'000;
  uint64_t client = h.submit("example.com", 0x0e0e);
  h.tick_at(T0 + 250);
  h.fail_last(h.doq(), TransportErrorClass::Other);
  auto out = h.tick_at(T0 + 260);
  // QUIC's failure ends nothing while HTTPS, launched at T0+250, is still out.
  EXPECT_TRUE(out.empty());  // HTTPS is still out
  h.fail_last(h.doh(), TransportErrorClass::Other);
  out = h.tick_at(T0 + 270);
  auto a = EngineHarness::answer_for(out, client);
  ASSERT_TRUE(a);
  // The last running attempt failing ends the race at once with SERVFAIL under the client's txid,
  // without waiting for the deadline.
  EXPECT_EQ(EngineHarness::rcode(a->bytes), 2);
  EXPECT_EQ(EngineHarness::txid(a->bytes), 0x0e0e);
  EXPECT_TRUE(h.st().races.by_id.empty());
  EXPECT_TRUE(h.udp().sends().empty());  // cooling down, not tried
}

// Four signing failures in a row produce exactly one report, whose message contains 3, the streak
// length at which it fired. Whether an identity is present decides which event key and counter is
// used. Signing failures never feed QUIC's breaker.
TEST(EngineResults, ThreeSigningFailuresInARowAreReportedOnce) {
  for (bool identity : {true, false}) {
    HarnessOptions options;
    options.identity_present = identity;
    Bench h(options);
    for (int i = 0; i < 4; ++i) {
      h.submit("n" + std::to_string(i) + ".example", 1);
      h.fail_last(h.doq(), TransportErrorClass::SignFail);
      h.tick_at(T0 + 10 + i);
    }
    EXPECT_EQ(h.st().activity.sign_fail_streak, 4u);
    EXPECT_EQ(h.counter("sign_fail.doq"), 4u);
    EXPECT_EQ(h.counter("sign_fail_persistent"), identity ? 1u : 0u);
    EXPECT_EQ(h.counter("sign_fail.unenrolled_persistent"), identity ? 0u : 1u);
    auto events = h.delegate->events_with_key(identity ? "sign_fail_persistent" : "identity.unenrolled_signing");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_NE(events[0].message.find('3'), std::string::npos);
    EXPECT_EQ(h.engine->transport_failures(TransportKind::Doq), 0u);

    // An encrypted answer ends the streak.
    h.answer_last(h.doh());
    h.tick_at(T0 + 20);
    EXPECT_EQ(h.st().activity.sign_fail_streak, 0u);
  }
}

TEST(EngineResults, HardFailuresRightAfterAReopenAreGraceAndCoolDownsAreCountedWhenTheyOpen) {
  EngineHarness h;
  h.set_path();
  h.st().activity.last_reopen_at = h.now();
  // 4'999 ms after the last reopen is still within the 5'000 ms grace: counted as grace, not a
  // failure.
  h.steps().count_breaker_transitions(TransportKind::Doh, h.now() + 4'999);
  EXPECT_EQ(h.counter("breaker_grace.doh"), 1u);
  EXPECT_EQ(h.engine->transport_failures(TransportKind::Doh), 0u);

  const uint64_t t = h.now() + 5'000;
  // At exactly 5'000 ms the failure counts. The cooldown opens on the next transition and is
  // counted once, even while further calls land inside it.
  h.steps().count_breaker_transitions(TransportKind::Doh, t);
  EXPECT_EQ(h.engine->transport_failures(TransportKind::Doh), 1u);
  EXPECT_EQ(h.counter("dial.cooldown_open.doh"), 0u);
  h.steps().count_breaker_transitions(TransportKind::Doh, t + 1);
  EXPECT_EQ(h.counter("dial.cooldown_open.doh"), 1u);
  EXPECT_FALSE(h.engine->transport_dial_allowed(TransportKind::Doh, t + 1));
  h.steps().count_breaker_transitions(TransportKind::Doh, t + 2);  // still cooling
  EXPECT_EQ(h.counter("dial.cooldown_open.doh"), 1u);
  EXPECT_TRUE(h.engine->transport_demoted(TransportKind::Doh));

  // Five trips 30 s apart engage the kill switch.
  for (int i = 1; i <= 4; ++i) h.steps().count_breaker_transitions(TransportKind::Doh, t + 1 + i * 30'000);
  EXPECT_EQ(h.counter("dial.killswitch.doh"), 1u);
}

TEST(EngineResults, ConnectionEventsAreCounted) {
  Bench h;
  h.doq().connected();
  h.doh().closed(false);
  // Of the two HTTPS closes, only one is counted as a lost connection.
  h.doh().closed(true);
  h.tick();
  EXPECT_EQ(h.counter("connected.doq"), 1u);
  EXPECT_EQ(h.counter("conn_lost.doh"), 1u);
  EXPECT_EQ(h.counter("conn_lost.doq"), 0u);
}

TEST(EngineResults, BlockAnswersAreReportedAfterCalibration) {
  Bench h;
  h.submit("example.com", 1);
  h.answer_last(h.doq());
  h.tick_at(T0 + 10);
  EXPECT_EQ(h.counter("blocklog_calibration"), 1u);  // the first encrypted answer asks for it

  auto calibration = EngineHarness::last_send(h.doq());
  h.doq().answer(calibration.id, EngineHarness::answer_a(calibration.query, {192, 0, 2, 10}));
  h.tick_at(T0 + 20);
  EXPECT_EQ(h.st().block_log.block_address, (std::array<uint8_t, 4>{192, 0, 2, 10}));

  uint64_t client = h.submit("ads.example.net", 0x0f0f);
  h.answer_last(h.doq(), {192, 0, 2, 10});
  auto out = h.tick_at(T0 + 30);
  auto a = EngineHarness::answer_for(out, client);
  ASSERT_TRUE(a);  // the block answer still reaches the client
  EXPECT_EQ(h.counter("dns_blocked"), 1u);
  auto events = h.delegate->events_with_key("dns_blocked");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "ads.example.net");
  EXPECT_EQ(h.counter("blocklog_calibration"), 1u);
}

Bytes denial(const Bytes& query) { return EngineHarness::nxdomain(query); }
Bytes validated_denial(const Bytes& query) {
  Bytes reply = EngineHarness::nxdomain(query);
  // Byte 3 holds the AD flag at 0x20, which marks the denial as validated.
  reply[3] |= 0x20;  // AD
  return reply;
}
Bytes address(const Bytes& query) { return EngineHarness::answer_a(query); }
Bytes block_address(const Bytes& query) { return EngineHarness::answer_a(query, {192, 0, 2, 10}); }

// Bench overloads of the setup helpers, so they fit the AuthorityCase function pointer type.
void no_tokens(Bench& h) {
  while (h.st().local_authority.try_take_token(h.now())) {
  }
}
void known_local(Bench& h) { h.st().local_authority.admit("nas.corp.example", local_authority::Proof::Negative); }
void calibrated(Bench& h) {
  h.st().block_log.block_address = std::array<uint8_t, 4>{192, 0, 2, 10};
  h.st().block_log.block_address_learned_at = h.now();
}

// One row: setup, the upstream reply, the single decision counter it should tick, and whether the
// client is rerouted to the network's resolver.
struct AuthorityCase {
  const char* name;
  void (*setup)(Bench&);
  Bytes (*reply)(const Bytes&);
  const char* counter;  // counted once by the decision; nullptr: none of its counters
  bool forwarded;       // the clients went to the network's resolver
};

const AuthorityCase kAuthorityCases[] = {
    {"a denial of an unknown name is checked", [](Bench&) {}, denial, "local_authority.speculate", true},
    {"a validated denial is delivered", [](Bench&) {}, validated_denial, "local_authority.skip.validated_denial",
     false},
    {"an address of an unknown name is delivered", [](Bench&) {}, address, nullptr, false},
    {"a recent denial is not asked again",
     [](Bench& h) { h.st().local_authority.remember_negative("nas.corp.example", h.now()); }, denial, nullptr, false},
    {"a silent router is not asked", [](Bench& h) { h.st().local_authority.router_silent_until = h.now() + 1'000; },
     denial, "local_authority.skip.router_silent", false},
    {"without a token nothing is learned", no_tokens, denial, "local_authority.suppressed", false},
    {"under a portal suffix no token is needed",
     [](Bench& h) {
       no_tokens(h);
       ASSERT_TRUE(h.st().local_authority.admit_portal_host("login.corp.example", h.now()));
     },
     denial, "local_authority.speculate", true},
    {"a known name waits for calibration", known_local, address, "local_authority.skip.uncalibrated", false},
    {"a known name goes to the network",
     [](Bench& h) {
       known_local(h);
       calibrated(h);
     },
     address, "local_authority.route", true},
    {"a block answer beats a known name",
     [](Bench& h) {
       known_local(h);
       calibrated(h);
     },
     block_address, "local_authority.block_wins", false},
};

// Every decision counter is checked in every case, so a case fails if the wrong branch fires as
// well.
const char* const kAuthorityCounters[] = {
    "local_authority.speculate",          "local_authority.route",
    "local_authority.skip.validated_denial", "local_authority.skip.router_silent",
    "local_authority.suppressed",         "local_authority.skip.uncalibrated",
    "local_authority.block_wins",         "local_authority.skip.budget",
};

TEST(EngineResults, AnAnswerForALocalNameMayGoToTheNetworksResolver) {
  for (const auto& c : kAuthorityCases) {
    Bench h;
    ASSERT_TRUE(h.steps().local_authority_active());
    c.setup(h);
    // The query is sent over QUIC and answered with the row's reply. The result is polled at
    // T0+20, well inside the race's deadline.
    uint64_t client = h.submit("nas.corp.example", 0x2468);
    auto sent = EngineHarness::last_send(h.doq());
    const Bytes reply = c.reply(sent.query);
    h.doq().answer(sent.id, reply);
    auto out = h.tick_at(T0 + 20);

    for (const char* name : kAuthorityCounters)
      EXPECT_EQ(h.counter(name), c.counter && std::string(name) == c.counter ? 1u : 0u) << c.name << ": " << name;
    auto a = EngineHarness::answer_for(out, client);
    auto fwd = EngineHarness::forwards(out);
    if (c.forwarded) {
      EXPECT_FALSE(a) << c.name;
      ASSERT_EQ(fwd.size(), 1u) << c.name;
      EXPECT_EQ(fwd[0].servers, std::vector<std::string>{"192.168.1.1"}) << c.name;
      // A rerouted question is indexed among the plain pending entries under its key.
      EXPECT_EQ(h.st().plain.index.count({"nas.corp.example", 1, 1, false}), 1u) << c.name;
    } else {
      ASSERT_TRUE(a) << c.name;
      Bytes expected = reply;
      dns::set_txid(expected, 0x2468);
      // Delivered answers differ from the upstream reply only in the txid.
      EXPECT_EQ(a->bytes, expected) << c.name;  // delivered unchanged but for the id
    }
  }
}

TEST(EngineResults, AnAnswerTooCloseToTheRaceDeadlineIsDeliveredAtOnce) {
  // The race deadline is T0+2'000. An unknown name's denial polled at T0+1'849 is held back for
  // checking, with nothing delivered. At T0+1'850, with 150 ms left, the check is skipped for
  // budget and the denial is delivered at once.
  for (uint64_t at : {1'849, 1'850}) {
    Bench h;
    uint64_t client = h.submit("nas.corp.example", 0x2468);
    auto sent = EngineHarness::last_send(h.doq());
    h.doq().answer(sent.id, denial(sent.query));
    auto out = h.tick_at(T0 + at);  // polled before the soft deadline is looked at
    EXPECT_EQ(h.counter("local_authority.skip.budget"), at == 1'850 ? 1u : 0u) << at;
    EXPECT_EQ(EngineHarness::answer_for(out, client).has_value(), at == 1'850) << at;
  }
}

// NOERROR without records or SOA: an answer the cache cannot keep.
Bytes nodata(const Bytes& query) {
  // Built with no SOA, so the cache has nothing to keep.
  auto reply = dns::build_negative_response(query, 0, std::nullopt);
  EXPECT_TRUE(reply.has_value());
  return reply.value_or(Bytes{});
}

TEST(EngineResults, AnOrphansLateAnswerGoesToTheClientsStillWaiting) {
  Bench h;
  // TXT: a denial of an A name would first be checked with the network's own resolver.
  uint64_t client = h.submit("example.com", 0x2468, 16);
  // At T0+250 HTTPS joins. At T0+1'500 QUIC's soft deadline passes: its attempt becomes an orphan
  // and plain UDP is launched.
  h.tick_at(T0 + 250);  // HTTPS joins
  const auto doq = EngineHarness::last_send(h.doq());
  h.tick_at(T0 + 1'500);  // QUIC orphaned, plain UDP takes over
  ASSERT_TRUE(h.st().races.orphans.count(doq.id));
  ASSERT_EQ(h.udp().sends().size(), 1u);

  // The orphan's answer still reaches the client whose race is open. The race ends and its HTTPS
  // and UDP attempts are cancelled.
  h.doq().answer(doq.id, nodata(doq.query));
  auto out = h.tick_at(T0 + 1'510);
  auto answer = EngineHarness::answer_for(out, client);
  ASSERT_TRUE(answer) << "the answer came while the client still waited";
  EXPECT_EQ(EngineHarness::rcode(answer->bytes), 0);
  EXPECT_EQ(EngineHarness::txid(answer->bytes), 0x2468);
  EXPECT_FALSE(h.st().races.index.count({"example.com", 16, 1, false}));
  EXPECT_EQ(h.counter("answered.doq"), 1u);
  EXPECT_EQ(h.counter("orphan_cache_fill"), 0u) << "nothing was stored";
  EXPECT_EQ(h.doh().cancels().size(), 1u);
  EXPECT_EQ(h.udp().cancels().size(), 1u);
  // No second answer at the race deadline.
  EXPECT_FALSE(EngineHarness::answer_for(h.tick_at(T0 + 2'000), client));
}

TEST(EngineResults, AnOrphanOfAFinishedRaceCountsOnlyWhatItStored) {
  struct Case {
    const char* what;
    bool cacheable;
  };
  for (const Case c : {Case{"A answer", true}, Case{"NODATA without SOA", false}}) {
    SCOPED_TRACE(c.what);
    Bench h;
    h.submit("example.com", 1, 16);
    const auto doq = EngineHarness::last_send(h.doq());
    // At the 2'000 ms deadline the race ends with its attempt still out, so the attempt lives on
    // as an orphan.
    h.tick_at(T0 + 2'000);  // the race ends; its attempts live on as orphans
    ASSERT_TRUE(h.st().races.by_id.empty());
    ASSERT_TRUE(h.st().races.orphans.count(doq.id));
    h.doq().answer(doq.id, c.cacheable ? EngineHarness::answer_a(doq.query) : nodata(doq.query));
    EXPECT_TRUE(EngineHarness::answers(h.tick_at(T0 + 2'100)).empty());
    // An orphan answering a finished race only fills the cache. It is counted just when something
    // was stored.
    EXPECT_EQ(h.counter("orphan_cache_fill"), c.cacheable ? 1u : 0u);
    EXPECT_EQ(h.st().cache.size(), c.cacheable ? 1u : 0u);
  }
}

TEST(EngineResults, AnOrphansLateAnswerFromAnOlderGenerationIsNotCached) {
  Bench h;
  h.submit("example.com", 1);
  auto sent = EngineHarness::last_send(h.doq());
  h.tick_at(T0 + 1'500);  // orphaned
  ASSERT_TRUE(h.st().races.orphans.count(sent.id));
  // The generation moves on while the attempt is orphaned. Its later answer is dropped with the
  // orphan and never cached.
  h.st().stats.at(TransportKind::Doq).generation += 1;
  h.doq().answer(sent.id, EngineHarness::answer_a(sent.query));
  h.tick_at(T0 + 1'600);
  EXPECT_FALSE(h.st().races.orphans.count(sent.id));
  EXPECT_EQ(h.counter("orphan_cache_fill"), 0u);
  EXPECT_FALSE(h.st().cache.get_fresh(kExample, h.now()));
}

}  // namespace
}  // namespace norvale
