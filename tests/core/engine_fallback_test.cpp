#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "dns.h"
#include "support/dns_table.h"
#include "support/engine_harness.h"
#include "support/eventually.h"
#include "support/tunnel_packet.h"
#include "support/udp_dns_server.h"

namespace norvale {
namespace {

using testing::EngineHarness;
using testing::HarnessOptions;

constexpr uint64_t T0 = 10'000;  // past the breaker's start-up grace
const cache::CacheKey kExample{"example.com", 1, 1, false};
constexpr std::array<uint8_t, 4> kStaleAddr{1, 2, 3, 4};
constexpr std::array<uint8_t, 4> kFreshAddr{5, 6, 7, 8};

// A harness with a path on resolver 192.168.1.1, its clock at T0.
struct Bench : EngineHarness {
  explicit Bench(HarnessOptions options = {}) : EngineHarness(options) {
    set_path({"192.168.1.1"});
    tick_at(T0);
  }
  // An entry for example.com whose 60 s lifetime ran out two minutes ago.
  void insert_stale() {
    st().cache.insert(kExample, answer_a(query("example.com", 9), kStaleAddr, 60), now() - 120'000);
  }
  void gate(TransportKind kind) { st().stats.at(kind).cooldown_until_ms = now() + 60'000; }
  // The single plain forward of an output list.
  static EngineOut::PlainForward only_forward(const std::vector<EngineOut>& out) {
    auto list = forwards(out);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? EngineOut::PlainForward{} : list[0];
  }
  void reply(uint64_t plain_id, Bytes bytes, std::optional<std::string> source = std::nullopt) {
    engine->on_plain_response_from(plain_id, std::move(bytes), std::move(source));
  }
  // Falls open without the liveness re-probe that would follow (its race would get in the way).
  void fall_open() {
    st().failures.fail_open = true;
    st().probes.fail_open_reprobe_at = now();
  }
  void all_failing() {
    for (auto& [kind, st] : st().stats) st.consec_fail = 2;
  }
};

uint8_t first_octet(const Bytes& answer) {
  auto a = dns::first_a_record(answer);
  return a ? (*a)[0] : 0;
}

// ---- Failing a race ----

TEST(EngineFallback, AFailedRaceIsAnsweredFromAStaleEntryAndItsFloorForwardIsWithdrawn) {
  Bench h;
  h.insert_stale();
  h.fall_open();  // the race gets a floor forward at once
  uint64_t a = h.submit("example.com", 0x0a0a);
  uint64_t b = h.submit("example.com", 0x0b0b);
  const uint64_t floor_id = Bench::only_forward(h.take()).id;
  ASSERT_TRUE(h.st().plain.pending.count(floor_id));
  h.tick_at(T0 + 250);  // HTTPS joins

  auto out = h.tick_at(T0 + 2'000);
  for (auto [client, txid] : {std::pair{a, 0x0a0a}, std::pair{b, 0x0b0b}}) {
    auto answer = EngineHarness::answer_for(out, client);
    ASSERT_TRUE(answer);
    EXPECT_EQ(EngineHarness::txid(answer->bytes), txid);
    EXPECT_EQ(first_octet(answer->bytes), 1);
    EXPECT_EQ(dns::min_ttl(answer->bytes), 30u);
  }
  EXPECT_EQ(h.counter("stale_served"), 2u);
  EXPECT_EQ(h.counter("servfail_synth"), 0u);
  EXPECT_FALSE(h.st().plain.pending.count(floor_id));
  EXPECT_EQ(h.st().wedge.unserved_count, 0u);
  // The encrypted attempts stay out as orphans, so that late answers still fill the cache.
  EXPECT_EQ(h.st().races.orphans.size(), 2u);
  EXPECT_TRUE(h.doq().cancels().empty());
}

TEST(EngineFallback, AFailedRaceHandsItsClientsToItsRunningFloorForward) {
  Bench h;
  h.gate(TransportKind::Doh);
  h.gate(TransportKind::Udp);
  h.fall_open();
  uint64_t a = h.submit("example.com", 0x0a0a);
  uint64_t b = h.submit("example.com", 0x0b0b);
  const auto floor = Bench::only_forward(h.take());

  // The only allowed attempt fails long before the deadline: the clients move to the floor.
  h.doq().fail(EngineHarness::last_send(h.doq()).id, TransportErrorClass::Other);
  auto out = h.tick_at(T0 + 100);
  EXPECT_TRUE(EngineHarness::answers(out).empty());
  EXPECT_TRUE(h.st().races.by_id.empty());
  const auto& entry = std::get<PlainPending::Floor>(h.st().plain.pending.at(floor.id).kind);
  EXPECT_EQ(entry.waiters, (std::vector<racer::Waiter>{{a, 0x0a0a}, {b, 0x0b0b}}));

  h.advance(50);
  h.reply(floor.id, EngineHarness::answer_a(floor.query, kFreshAddr), "192.168.1.1");
  out = h.take();
  for (auto [client, txid] : {std::pair{a, 0x0a0a}, std::pair{b, 0x0b0b}}) {
    auto answer = EngineHarness::answer_for(out, client);
    ASSERT_TRUE(answer);
    EXPECT_EQ(EngineHarness::txid(answer->bytes), txid);
    EXPECT_EQ(first_octet(answer->bytes), 5);
  }
  EXPECT_EQ(h.counter("floor_served"), 2u);
  EXPECT_EQ(h.counter("floor_served.router"), 1u);
  EXPECT_EQ(h.counter("floor_served.public"), 0u);
  EXPECT_EQ(h.st().portal.router_alive_at, h.now());
  EXPECT_EQ(h.st().failures.race_failures, 0u);
  EXPECT_FALSE(h.st().failures.first_race_failure_at);
  EXPECT_FALSE(h.st().cache.get_fresh(kExample, h.now()));  // plain answers are not cached
}

TEST(EngineFallback, AFailedRaceWithNothingToFallBackOnIsAnsweredServfail) {
  Bench h;
  uint64_t a = h.submit("example.com", 0x0a0a);
  uint64_t b = h.submit("example.com", 0x0b0b);
  auto out = h.tick_at(T0 + 2'000);
  for (auto [client, txid] : {std::pair{a, 0x0a0a}, std::pair{b, 0x0b0b}}) {
    auto answer = EngineHarness::answer_for(out, client);
    ASSERT_TRUE(answer);
    EXPECT_EQ(EngineHarness::rcode(answer->bytes), 2);
    EXPECT_EQ(EngineHarness::txid(answer->bytes), txid);
    auto q = dns::parse_question(answer->bytes);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->name, "example.com");
  }
  EXPECT_EQ(h.counter("servfail_synth"), 2u);
  EXPECT_TRUE(EngineHarness::forwards(out).empty());
  EXPECT_EQ(h.st().wedge.unserved_count, 2u);  // a SERVFAIL serves nobody
}

// A race that fails early after the engine fell open gets a floor forward of its own, as long as
// more than 50 ms of the race are left.
TEST(EngineFallback, AFailedRaceIsForwardedToTheFloorWhenFallenOpenWithTimeLeft) {
  for (uint64_t fail_at : {1'949u, 1'950u}) {
    SCOPED_TRACE(fail_at);
    Bench h;
    h.gate(TransportKind::Doh);
    h.gate(TransportKind::Udp);
    uint64_t a = h.submit("example.com", 0x0a0a);
    h.take();
    h.fall_open();  // fell open after the race began: it has no floor forward
    h.doq().fail(EngineHarness::last_send(h.doq()).id, TransportErrorClass::Other);
    auto out = h.tick_at(T0 + fail_at);
    if (fail_at == 1'950) {
      EXPECT_EQ(EngineHarness::rcode(EngineHarness::answer_for(out, a)->bytes), 2);
      EXPECT_EQ(h.counter("floor_forward"), 0u);
      continue;
    }
    EXPECT_TRUE(EngineHarness::answers(out).empty());
    const auto floor = Bench::only_forward(out);
    EXPECT_FALSE(floor.id_only);
    EXPECT_EQ(floor.query, EngineHarness::last_send(h.doq()).query);
    const auto& entry = std::get<PlainPending::Floor>(h.st().plain.pending.at(floor.id).kind);
    EXPECT_EQ(entry.waiters, (std::vector<racer::Waiter>{{a, 0x0a0a}}));
    EXPECT_EQ(entry.deadline, h.start() + T0 + 2'000);
    EXPECT_EQ(h.counter("floor_forward"), 1u);
    EXPECT_EQ(h.st().failures.race_failures, 0u);  // only the race's own floor forward counts a failure
  }
}

// A late answer of an attempt the race gave up on comes while the race still runs: the clients
// get that answer at once, not an older stale copy or a SERVFAIL when the race fails.
TEST(EngineFallback, ALateAnswerOfAnAbandonedAttemptIsServedBeforeAStaleOne) {
  for (bool with_stale : {true, false}) {
    SCOPED_TRACE(with_stale);
    Bench h;
    if (with_stale) h.insert_stale();
    uint64_t a = h.submit("example.com", 0x0a0a);
    const auto quic = EngineHarness::last_send(h.doq());
    h.tick_at(T0 + 1'500);  // the QUIC attempt is orphaned
    ASSERT_TRUE(h.st().races.orphans.count(quic.id));
    h.doq().answer(quic.id, EngineHarness::answer_a(quic.query, kFreshAddr));
    auto out = h.tick_at(T0 + 1'600);
    auto answer = EngineHarness::answer_for(out, a);
    ASSERT_TRUE(answer);
    EXPECT_EQ(EngineHarness::rcode(answer->bytes), 0);
    EXPECT_EQ(EngineHarness::txid(answer->bytes), 0x0a0a);
    EXPECT_EQ(first_octet(answer->bytes), 5);
    EXPECT_TRUE(h.st().cache.get_fresh(kExample, h.now()));

    out = h.tick_at(T0 + 2'000);
    EXPECT_FALSE(EngineHarness::answer_for(out, a));
    EXPECT_EQ(h.counter("stale_served"), 0u);
    EXPECT_EQ(h.counter("servfail_synth"), 0u);
    EXPECT_EQ(h.st().wedge.unserved_count, 0u);
  }
}

// The answer of an attempt orphaned by a race that already failed reaches the cache; a later
// race for the same question that fails serves it before any stale copy.
TEST(EngineFallback, AFreshAnswerThatReachedTheCacheMeanwhileIsServedBeforeAStaleOne) {
  Bench h;
  h.insert_stale();
  h.gate(TransportKind::Doh);
  h.gate(TransportKind::Udp);
  h.submit("example.com", 1);
  const auto quic = EngineHarness::last_send(h.doq());
  auto out = h.tick_at(T0 + 2'000);  // the race fails with its attempt orphaned: stale served
  EXPECT_EQ(h.counter("stale_served"), 1u);
  ASSERT_TRUE(h.st().races.orphans.count(quic.id));

  uint64_t b = h.submit("example.com", 0x0b0b);  // a new race for the same question
  h.doq().answer(quic.id, EngineHarness::answer_a(quic.query, kFreshAddr));
  out = h.tick_at(T0 + 2'100);
  EXPECT_FALSE(EngineHarness::answer_for(out, b)) << "the orphan belongs to the finished race";
  EXPECT_EQ(h.counter("orphan_cache_fill"), 1u);
  h.doq().fail(EngineHarness::last_send(h.doq()).id, TransportErrorClass::Other);
  out = h.tick_at(T0 + 2'200);
  auto answer = EngineHarness::answer_for(out, b);
  ASSERT_TRUE(answer);
  EXPECT_EQ(first_octet(answer->bytes), 5);
  EXPECT_EQ(h.counter("cache_fresh"), 1u);
  EXPECT_EQ(h.counter("stale_served"), 1u);
}

TEST(EngineFallback, AFailedProbeCancelsItsAttemptsAndAnswersNobody) {
  Bench h;
  h.steps().fire_liveness_probe();
  h.tick_at(T0 + 250);
  auto out = h.tick_at(T0 + 1'499);
  const uint64_t quic = EngineHarness::last_send(h.doq()).id;
  const uint64_t https = EngineHarness::last_send(h.doh()).id;
  out = h.tick_at(T0 + 2'000);
  EXPECT_TRUE(EngineHarness::answers(out).empty());
  EXPECT_EQ(h.counter("probe_failed"), 1u);
  EXPECT_TRUE(h.st().races.orphans.empty());
  std::vector<uint64_t> cancelled;
  for (auto* s : {&h.doq(), &h.doh(), &h.udp()})
    for (const auto& c : s->cancels()) cancelled.push_back(c.id);
  EXPECT_NE(std::find(cancelled.begin(), cancelled.end(), quic), cancelled.end());
  EXPECT_NE(std::find(cancelled.begin(), cancelled.end(), https), cancelled.end());
  EXPECT_TRUE(h.st().races.by_id.empty());
}

// ---- Floor forwards ----

TEST(EngineFallback, ASecondFloorForwardForTheSameRaceDoesNothing) {
  Bench h;
  h.submit("example.com", 1);
  const uint64_t race_id = h.st().races.by_id.begin()->first;
  h.steps().forward_floor(race_id, h.now());
  h.steps().forward_floor(race_id, h.now());
  EXPECT_EQ(EngineHarness::forwards(h.take()).size(), 1u);
  EXPECT_EQ(h.counter("floor_forward"), 1u);
  EXPECT_EQ(h.st().failures.race_failures, 1u);
  EXPECT_EQ(h.st().failures.first_race_failure_at, h.now());
  h.steps().forward_floor(race_id + 1, h.now());  // no such race
  EXPECT_TRUE(h.take().empty());
}

TEST(EngineFallback, AFloorReplyTakesTheClientsOfTheRunningRace) {
  Bench h;
  h.fall_open();
  uint64_t a = h.submit("example.com", 0x0a0a);
  const auto floor = Bench::only_forward(h.take());
  h.advance(30);
  h.reply(floor.id, EngineHarness::answer_a(floor.query), "192.168.1.1");
  ASSERT_TRUE(EngineHarness::answer_for(h.take(), a));
  // The race runs on without clients; its upstream answer only fills the cache.
  auto& race = h.st().races.by_id.begin()->second;
  EXPECT_TRUE(race.waiters.empty());
  EXPECT_FALSE(race.floor_plain_id);
  auto sent = EngineHarness::last_send(h.doq());
  h.doq().answer(sent.id, EngineHarness::answer_a(sent.query));
  auto out = h.tick_at(T0 + 100);
  EXPECT_TRUE(EngineHarness::answers(out).empty());
  EXPECT_TRUE(h.st().cache.get_fresh(kExample, h.now()));
  EXPECT_EQ(h.counter("floor_served"), 1u);
}

TEST(EngineFallback, AFloorReplyFromAPublicResolverClearsTheSilentStrikes) {
  for (const char* source : {"8.8.8.8", "2001:4860:4860:0:0::8888", " 1.1.1.1 "}) {
    SCOPED_TRACE(source);
    Bench h;
    h.fall_open();
    h.st().plain.public_silent_strikes = 2;
    h.submit("example.com", 1);
    const auto floor = Bench::only_forward(h.take());
    h.reply(floor.id, EngineHarness::answer_a(floor.query), source);
    EXPECT_EQ(h.st().plain.public_silent_strikes, 0u);
    EXPECT_EQ(h.counter("floor_served.public"), 1u);
    EXPECT_EQ(h.counter("floor_served.router"), 0u);
    EXPECT_FALSE(h.st().portal.router_alive_at);
  }
}

TEST(EngineFallback, APublicResolverGivenWithAPortIsKnownByItsBareSourceAddress) {
  // Replies carry their source as a bare address; a configured resolver may carry a port.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.3:53", "127.0.0.3"}, {"[::1]:53", "::1"}, {"127.0.0.3", "127.0.0.3"}};
  for (const auto& [configured, source] : cases) {
    SCOPED_TRACE(configured);
    HarnessOptions options;
    options.public_resolvers = std::vector<std::string>{configured};
    Bench h(options);
    h.fall_open();
    h.submit("example.com", 1);
    const auto floor = Bench::only_forward(h.take());
    h.reply(floor.id, EngineHarness::answer_a(floor.query), source);
    EXPECT_EQ(h.counter("floor_served.public"), 1u);
    EXPECT_EQ(h.counter("floor_served.router"), 0u);
  }
}

TEST(EngineFallback, AFloorReplyWithoutSourceOrClientsCountsNoSide) {
  Bench h;
  h.fall_open();
  h.submit("example.com", 1);
  auto floor = Bench::only_forward(h.take());
  h.reply(floor.id, EngineHarness::answer_a(floor.query));
  EXPECT_EQ(h.counter("floor_served"), 1u);
  EXPECT_EQ(h.counter("floor_served.public"), 0u);
  EXPECT_EQ(h.counter("floor_served.router"), 0u);

  // A floor forward whose race was answered upstream is withdrawn: its reply is nobody's.
  h.submit("example.org", 2);
  floor = Bench::only_forward(h.take());
  auto sent = EngineHarness::last_send(h.doq());
  h.doq().answer(sent.id, EngineHarness::answer_a(sent.query));
  h.tick_at(T0 + 50);
  h.take();
  h.reply(floor.id, EngineHarness::answer_a(floor.query), "192.168.1.1");
  EXPECT_TRUE(h.take().empty());
  EXPECT_EQ(h.counter("floor_served"), 1u);
  EXPECT_FALSE(h.st().portal.router_alive_at);
}

TEST(EngineFallback, AnExpiredFloorForwardServfailsItsClientsAndCountsThePublicSideSilent) {
  Bench h;
  h.gate(TransportKind::Doh);
  h.gate(TransportKind::Udp);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const uint64_t t = T0 + 10'000 * static_cast<uint64_t>(round);
    h.tick_at(t);
    h.fall_open();
    uint64_t a = h.submit("example.com", 0x0a0a);
    h.take();
    h.doq().fail(EngineHarness::last_send(h.doq()).id, TransportErrorClass::Other);
    h.tick_at(t + 100);  // the clients move to the floor forward
    auto out = h.tick_at(t + 1'999);
    EXPECT_TRUE(EngineHarness::answers(out).empty());
    out = h.tick_at(t + 2'000);
    auto answer = EngineHarness::answer_for(out, a);
    ASSERT_TRUE(answer);
    EXPECT_EQ(EngineHarness::rcode(answer->bytes), 2);
    EXPECT_EQ(EngineHarness::txid(answer->bytes), 0x0a0a);
    EXPECT_EQ(h.st().plain.public_silent_strikes, static_cast<uint32_t>(round + 1));
  }
  // Two silent rounds in a row: the floor asks the network's resolver first.
  EXPECT_EQ(h.steps().floor_servers().front(), "192.168.1.1");
}

// ---- Plain replies ----

TEST(EngineFallback, PortalRepliesMatchOnTheIdAloneOtherKindsAlsoOnTheQuestion) {
  Bench h;
  h.st().portal.passthrough = true;
  uint64_t portal_client = h.submit("login.hotel.example", 0x1111);
  const auto portal = Bench::only_forward(h.take());
  h.st().portal.passthrough = false;
  uint64_t local_client = h.submit("printer.lan", 0x2222);
  const auto local = Bench::only_forward(h.take());

  // The right id for another question: a portal takes it, a local forward does not.
  const Bytes other = EngineHarness::query("elsewhere.example", 0x1111);
  h.reply(portal.id, EngineHarness::answer_a(other));
  auto a = EngineHarness::answer_for(h.take(), portal_client);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::txid(a->bytes), 0x1111);
  EXPECT_EQ(h.counter("portal_served"), 1u);

  h.reply(local.id, EngineHarness::answer_a(EngineHarness::query("elsewhere.example", 0x2222)));
  EXPECT_TRUE(h.take().empty());
  EXPECT_EQ(h.counter("plain_response_rejected"), 1u);
  EXPECT_EQ(h.counter("plain_response_rejected.strict"), 1u);
  EXPECT_TRUE(h.st().plain.pending.count(local.id));
  // A wrong id fails even the portal rule.
  h.st().portal.passthrough = true;
  h.submit("login.hotel.example", 0x3333);
  const auto portal2 = Bench::only_forward(h.take());
  h.reply(portal2.id, EngineHarness::answer_a(EngineHarness::query("login.hotel.example", 0x3334)));
  EXPECT_EQ(h.counter("plain_response_rejected.portal"), 1u);
  EXPECT_EQ(h.counter("plain_response_rejected"), 2u);
  EXPECT_TRUE(h.st().plain.pending.count(portal2.id));
  h.reply(portal2.id, Bytes{0x33});  // too short to carry an id
  EXPECT_EQ(h.counter("plain_response_rejected"), 3u);

  // The rejected local forward still ends at its deadline with a SERVFAIL.
  auto out = h.tick_at(T0 + 2'000);
  auto late = EngineHarness::answer_for(out, local_client);
  ASSERT_TRUE(late);
  EXPECT_EQ(EngineHarness::rcode(late->bytes), 2);
  EXPECT_EQ(EngineHarness::txid(late->bytes), 0x2222);
  // A reply after the end, or for an id never handed out, is dropped without a count.
  h.reply(local.id, EngineHarness::answer_a(local.query));
  h.reply(999'999, EngineHarness::answer_a(local.query));
  EXPECT_TRUE(h.take().empty());
  EXPECT_EQ(h.counter("plain_response_rejected"), 3u);
}

TEST(EngineFallback, LocalRepliesAreServedButNeitherCachedNorTakenAsHealth) {
  Bench h;
  h.submit("example.com", 7);  // an unanswered client query
  uint64_t client = h.submit("printer.lan", 0x2222);
  const auto local = Bench::only_forward(h.take());
  Bytes reply = EngineHarness::answer_a(local.query, {192, 168, 1, 20});
  h.reply(local.id, reply, "192.168.1.1");
  auto a = EngineHarness::answer_for(h.take(), client);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->bytes, reply);
  EXPECT_EQ(h.counter("local_served"), 1u);
  EXPECT_FALSE(h.st().cache.get_fresh({"printer.lan", 1, 1, false}, h.now()));
  EXPECT_EQ(h.st().wedge.unserved_count, 1u);
  EXPECT_FALSE(h.st().portal.router_alive_at);
}

// Only a reply to the passthrough still running may be cached under its epoch; a late one is
// delivered all the same.
TEST(EngineFallback, LatePortalRepliesAreDeliveredButNotCached) {
  enum class Then { Nothing, NewEpoch, PassthroughEnded };
  for (Then then : {Then::Nothing, Then::NewEpoch, Then::PassthroughEnded}) {
    SCOPED_TRACE(static_cast<int>(then));
    Bench h;
    h.submit("example.com", 7);  // an unanswered client query
    h.take();
    h.st().portal.passthrough = true;
    h.st().portal.epoch = 4;
    uint64_t client = h.submit("login.hotel.example", 0x1111);
    const auto portal = Bench::only_forward(h.take());
    if (then == Then::NewEpoch) h.st().portal.epoch = 5;
    if (then == Then::PassthroughEnded) h.st().portal.passthrough = false;

    h.reply(portal.id, EngineHarness::answer_a(portal.query));
    ASSERT_TRUE(EngineHarness::answer_for(h.take(), client));
    EXPECT_EQ(h.counter("portal_served"), 1u);
    EXPECT_EQ(h.st().wedge.unserved_count, 0u);
    const cache::Entry* entry = h.st().cache.find({"login.hotel.example", 1, 1, false});
    if (then == Then::Nothing) {
      ASSERT_TRUE(entry);
      EXPECT_EQ(entry->portal_epoch, 4u);
      EXPECT_EQ(h.counter("portal_late_response_uncached"), 0u);
    } else {
      EXPECT_FALSE(entry);
      EXPECT_EQ(h.counter("portal_late_response_uncached"), 1u);
    }
  }
}

TEST(EngineFallback, DrainEndsEveryPlainForward) {
  Bench h;
  h.fall_open();
  uint64_t raced = h.submit("example.com", 0x0101);
  uint64_t local = h.submit("printer.lan", 0x0202);
  h.st().portal.passthrough = true;
  uint64_t portal = h.submit("login.hotel.example", 0x0303);
  h.steps().send_portal_shape_probe(h.now());
  // Hand the race's client to its floor forward, as a failed race does.
  auto& race = h.st().races.by_id.begin()->second;
  auto& floor = std::get<PlainPending::Floor>(h.st().plain.pending.at(*race.floor_plain_id).kind);
  floor.waiters = race.waiters;
  race.waiters.clear();
  h.take();

  h.steps().drain_plain_pending();
  auto out = h.take();
  EXPECT_EQ(out.size(), 3u);
  for (auto [client, txid] : {std::pair{raced, 0x0101}, std::pair{local, 0x0202}, std::pair{portal, 0x0303}}) {
    auto a = EngineHarness::answer_for(out, client);
    ASSERT_TRUE(a);
    EXPECT_EQ(EngineHarness::rcode(a->bytes), 2);
    EXPECT_EQ(EngineHarness::txid(a->bytes), txid);
  }
  EXPECT_TRUE(h.st().plain.pending.empty());
  EXPECT_FALSE(h.st().races.by_id.begin()->second.floor_plain_id);
  EXPECT_EQ(h.counter("servfail_synth"), 0u);
}

// ---- The portal-shape probe ----

struct PortalShape {
  Platform platform;
  bool apple;
};

// A blackholing sign-in page: every transport fails, the router answers, the public resolvers
// do not. Apple platforms recognise it and enter passthrough; the others never probe.
TEST(EngineFallback, ThePortalShapeProbeRecognisesABlackholingSignInPageOnApplePlatforms) {
  for (auto [platform, apple] : {PortalShape{Platform::Ios, true}, PortalShape{Platform::Macos, true},
                                 PortalShape{Platform::Android, false}, PortalShape{Platform::Windows, false}}) {
    SCOPED_TRACE(static_cast<int>(platform));
    HarnessOptions options;
    options.platform = platform;
    Bench h(options);
    h.all_failing();
    h.fall_open();
    h.st().probes.fail_open_reprobe_at = h.now();  // keep the liveness re-probe out of the way
    h.st().portal.router_alive_at = h.now();
    auto out = h.tick_at(T0 + 1'000);
    auto forwards = EngineHarness::forwards(out);
    if (!apple) {
      EXPECT_TRUE(forwards.empty());
      EXPECT_EQ(h.counter("portal_shape_probe"), 0u);
      // Even with the same evidence in hand, the check does nothing here.
      h.st().portal.public_probe = PublicProbeVerdict{false, h.now()};
      h.steps().check_portal_shape(h.now());
      EXPECT_FALSE(h.st().portal.passthrough);
      EXPECT_FALSE(h.delegate->last_event("portal_shape"));
      continue;
    }
    ASSERT_EQ(forwards.size(), 1u);
    EXPECT_EQ(forwards[0].servers, h.st().config.public_resolvers);
    EXPECT_EQ(forwards[0].servers.size(), 6u);
    EXPECT_FALSE(forwards[0].id_only);
    EXPECT_EQ(forwards[0].query, dns::build_query(0, "disc.norvale.example", 1));
    EXPECT_EQ(h.st().portal.probe_sent_at, h.now());
    EXPECT_EQ(h.counter("portal_shape_probe"), 1u);
    h.tick_at(T0 + 2'000);
    EXPECT_EQ(h.counter("portal_shape_probe"), 1u);  // one probe a minute

    // Nobody answers the probe: the public resolvers are dead while the router is alive.
    h.st().portal.router_alive_at = h.start() + T0 + 2'500;
    h.tick_at(T0 + 3'000);
    EXPECT_EQ(h.counter("portal_shape_probe.public_dead"), 1u);
    ASSERT_TRUE(h.st().portal.public_probe);
    EXPECT_FALSE(h.st().portal.public_probe->alive);
    auto event = h.delegate->last_event("portal_shape");
    ASSERT_TRUE(event);
    EXPECT_EQ(event->message,
              "encrypted DNS blackholed while the network resolver answers and public resolvers do not; sign-in "
              "page suspected");
    EXPECT_TRUE(h.st().portal.passthrough);
    EXPECT_TRUE(h.st().portal.advisory);
    EXPECT_EQ(h.st().portal.epoch, 1u);
    EXPECT_EQ(h.counter("portal_enter_blackhole"), 1u);
    EXPECT_EQ(h.delegate->states().back(), ProtectionState::PortalPassthrough);
  }
}

TEST(EngineFallback, ThePortalShapeCheckNeedsFreshEvidenceOnBothSides) {
  struct Case {
    const char* what;
    uint64_t probe_age;
    uint64_t router_age;
    bool alive;
    bool enters;
  };
  for (const Case& c : {Case{"both recent", 10'000, 10'000, false, true}, Case{"old probe", 10'001, 0, false, false},
                        Case{"old router", 0, 10'001, false, false}, Case{"public alive", 0, 0, true, false}}) {
    SCOPED_TRACE(c.what);
    HarnessOptions options;
    options.platform = Platform::Ios;
    Bench h(options);
    h.all_failing();
    h.st().portal.public_probe = PublicProbeVerdict{c.alive, h.now() - c.probe_age};
    h.st().portal.router_alive_at = h.now() - c.router_age;
    h.steps().check_portal_shape(h.now());
    EXPECT_EQ(h.st().portal.passthrough, c.enters);
  }
  // A floor reply from the router completes the evidence of a dead probe.
  HarnessOptions options;
  options.platform = Platform::Macos;
  Bench h(options);
  h.all_failing();
  h.fall_open();
  h.steps().send_portal_shape_probe(h.now());
  const uint64_t probe_id = Bench::only_forward(h.take()).id;
  h.reply(probe_id, EngineHarness::answer_a(dns::build_query(0, "disc.norvale.example", 1)), "8.8.8.8");
  EXPECT_EQ(h.counter("portal_shape_probe.public_alive"), 1u);
  EXPECT_TRUE(h.st().portal.public_probe->alive);
  h.st().portal.public_probe = PublicProbeVerdict{false, h.now()};
  h.submit("example.com", 1);
  const auto floor = Bench::only_forward(h.take());
  h.reply(floor.id, EngineHarness::answer_a(floor.query), "192.168.1.1");
  EXPECT_TRUE(h.st().portal.passthrough);
  EXPECT_EQ(h.counter("portal_enter_blackhole"), 1u);
}

// ---- Predicates ----

TEST(EngineFallback, AllTransportsFailing) {
  Bench h;
  EXPECT_FALSE(h.steps().all_transports_failing());
  h.all_failing();
  EXPECT_TRUE(h.steps().all_transports_failing());
  h.st().stats.at(TransportKind::Udp).consec_fail = 1;
  EXPECT_FALSE(h.steps().all_transports_failing());

  HarnessOptions none;
  none.doq = none.doh = none.udp = false;
  EngineHarness empty(none);
  EXPECT_FALSE(empty.steps().all_transports_failing());

  HarnessOptions quic_only;
  quic_only.doh = quic_only.udp = false;
  EngineHarness one(quic_only);
  one.st().stats.at(TransportKind::Doq).consec_fail = 2;  // the kinds without a transport do not matter
  EXPECT_TRUE(one.steps().all_transports_failing());
}

TEST(EngineFallback, PlainTierServing) {
  struct Case {
    const char* what;
    std::optional<uint64_t> udp_age, doq_age, doh_age;
    bool serving;
  };
  const Case cases[] = {
      {"no plain success", std::nullopt, std::nullopt, std::nullopt, false},
      {"plain success only", 1'000, std::nullopt, std::nullopt, true},
      {"plain success 90 s old", 90'000, std::nullopt, std::nullopt, true},
      {"plain success too old", 90'001, std::nullopt, std::nullopt, false},
      {"older encrypted success", 1'000, 2'000, 5'000, true},
      {"encrypted success as recent", 1'000, 1'000, std::nullopt, false},
      {"newer encrypted success", 1'000, std::nullopt, 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench h;
    auto set = [&](TransportKind k, std::optional<uint64_t> age) {
      if (age) h.st().stats.at(k).last_success_at_ms = h.now() - *age;
    };
    set(TransportKind::Udp, c.udp_age);
    set(TransportKind::Doq, c.doq_age);
    set(TransportKind::Doh, c.doh_age);
    EXPECT_EQ(h.steps().plain_tier_serving(h.now()), c.serving);
  }
  HarnessOptions no_udp;
  no_udp.udp = false;
  Bench h(no_udp);
  h.st().stats.at(TransportKind::Udp).last_success_at_ms = h.now();
  EXPECT_FALSE(h.steps().plain_tier_serving(h.now()));
}

TEST(EngineFallback, NextFallbackKind) {
  Bench h;
  h.submit("example.com", 1);
  const uint64_t race_id = h.st().races.by_id.begin()->first;
  // QUIC was launched; HTTPS comes next, then plain UDP.
  EXPECT_EQ(h.steps().next_fallback_kind(race_id, TransportKind::Doq, h.now()), TransportKind::Doh);
  h.gate(TransportKind::Doh);
  EXPECT_EQ(h.steps().next_fallback_kind(race_id, TransportKind::Doq, h.now()), TransportKind::Udp);
  h.gate(TransportKind::Udp);
  EXPECT_FALSE(h.steps().next_fallback_kind(race_id, TransportKind::Doq, h.now()));
  EXPECT_FALSE(h.steps().next_fallback_kind(race_id + 1, TransportKind::Doq, h.now()));

  // A probe ignores the gates; a pinned race is offered nothing.
  h.steps().fire_liveness_probe();
  const uint64_t probe_id = race_id + 1;
  ASSERT_TRUE(h.st().races.by_id.at(probe_id).internal);
  EXPECT_EQ(h.steps().next_fallback_kind(probe_id, TransportKind::Doq, h.now()), TransportKind::Doh);
  h.st().races.by_id.at(probe_id).only_kind = TransportKind::Udp;
  EXPECT_FALSE(h.steps().next_fallback_kind(probe_id, TransportKind::Doq, h.now()));
}

// ---- Through the core object ----

// A name of the attached network goes, as plain DNS, to the resolver the path names (here a
// loopback responder), and its answer comes back through the tunnel with the client's own id.
TEST(EngineFallbackCore, ALocalNameIsAnsweredByTheNetworksOwnResolver) {
  auto table = std::make_shared<testing::DnsTable>();
  table->add("printer.lan", 1, testing::dns_reply_a("printer.lan", {192, 168, 1, 20}, 120));
  testing::UdpDnsServer router(table);
  testing::UdpDnsServer unused(std::make_shared<testing::DnsTable>());
  auto delegate = std::make_shared<testing::RecordingDelegate>();
  CoreSettings settings;
  settings.public_resolvers = {unused.address()};  // nothing may fall through to them
  Core core(CoreConfig{}, delegate, std::move(settings));

  PathSnapshot path;
  path.network_id = "net-a";
  path.interface_signature = "wlan0";
  path.satisfied = true;
  path.validated = true;
  path.dns_servers = {router.address()};
  core.on_path_update(path);

  const auto client = testing::endpoint("10.0.0.2", 40100);
  const auto tunnel_dns = testing::endpoint("10.255.255.254", 53);
  for (uint16_t txid : {0x4a4a, 0x4b4b}) {
    SCOPED_TRACE(txid);
    const size_t before = delegate->packets().size();
    const Bytes query = testing::dns_query(txid, "printer.lan", 1);
    core.submit_packet(testing::udp_packet(client, tunnel_dns, query));
    testing::eventually([&] { return delegate->packets().size() > before; });
    auto packets = delegate->packets();
    ASSERT_EQ(packets.size(), before + 1);
    auto reply = testing::read_udp_packet(packets.back());
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->dst.port, 40100);
    EXPECT_EQ(reply->src.port, 53);
    EXPECT_TRUE(dns::response_matches_query(reply->payload, query));
    EXPECT_EQ(dns::first_a_record(reply->payload), (std::array<uint8_t, 4>{192, 168, 1, 20}));
    EXPECT_EQ(dns::min_ttl(reply->payload), 120u);
  }
  // Each query reached the network's resolver (local answers are not cached), none the public ones.
  EXPECT_EQ(router.query_count(), 2u);
  EXPECT_EQ(unused.query_count(), 0u);
  auto count = [&](const char* name) {
    return api::CoreAccess::with_inner(core, [&](api::Inner& inner) { return inner.engine.counter(name); });
  };
  EXPECT_EQ(count("local_forward"), 2u);
  EXPECT_EQ(count("local_served"), 2u);
  EXPECT_EQ(count("local_public_fallthrough"), 0u);
  core.shutdown();
}

}  // namespace
}  // namespace norvale
