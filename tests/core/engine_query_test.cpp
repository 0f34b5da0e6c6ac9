/*
 * Tests how the engine handles a client query, from submission up to the first thing it emits.
 * Fresh cache hits are served with the client's own id. A miss starts a race over the encrypted
 * transports under a fresh upstream id, and equal questions share that race. Local names become
 * plain forwards, and malformed or non-standard messages are answered on the spot. Cooling
 * transports push a query to plain UDP or the failure ladder. Each test builds its own
 * EngineHarness, usually calls set_path() first, submits through the engine or steps(), and then
 * checks the output from take()/tick() against the shared state from st() and the named counters.
 */
#include <gtest/gtest.h>

#include "dns.h"
#include "support/engine_harness.h"

namespace norvale {
namespace {

using testing::EngineHarness;
using testing::HarnessOptions;

// Builds the key that races, the race index and the cache are looked up by: name, qtype (1 by
// default), class 1 and the DO bit. Tests pass the lowercase, undotted name, because mixed-case
// and dotted forms of a question are expected to land on this same key.
cache::CacheKey key_of(std::string name, uint16_t qtype = 1, bool do_bit = false) {
  return cache::CacheKey{std::move(name), qtype, 1, do_bit};
}

// The cached answer carries txid 0xbeef. The client asks with 0x1234, so the served copy must have
// its id rewritten, and its TTL must be lowered by the 10'000 ms advanced since insertion.
TEST(EngineQuery, FreshCacheHitCarriesTheClientsOwnId) {
  EngineHarness h;
  h.set_path();
  Bytes cached = EngineHarness::answer_a(EngineHarness::query("example.com", 0xbeef));
  h.st().cache.insert(key_of("example.com"), cached, h.now());
  h.advance(10'000);

  // Mixed case must still hit the entry stored under the lowercase key.
  uint64_t id = h.submit("Example.COM", 0x1234);
  auto out = h.take();
  auto a = EngineHarness::answer_for(out, id);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::txid(a->bytes), 0x1234);
  EXPECT_EQ(dns::min_ttl(a->bytes), 290u);  // counted down
  EXPECT_EQ(dns::first_a_record(a->bytes), (std::array<uint8_t, 4>{93, 184, 216, 34}));
  EXPECT_EQ(h.counter("cache_fresh"), 1u);
  EXPECT_TRUE(h.doq().sends().empty());
  EXPECT_TRUE(h.st().races.by_id.empty());
  // A synchronous answer never enters the unserved bookkeeping, so neither the count nor the
  // since-stamp is set.
  EXPECT_EQ(h.st().wedge.unserved_count, 0u);  // answered at once
  EXPECT_FALSE(h.st().wedge.unserved_since);
}

// On a miss nothing reaches the client yet. The query is handed to QUIC under an id derived from
// the race id, and the race records everything needed to answer the waiter later.
TEST(EngineQuery, MissGoesFirstOnQuicWithAFreshUpstreamId) {
  EngineHarness h;
  h.set_path();
  uint64_t first = h.submit("example.com", 0x1234);
  uint64_t second = h.submit("example.org", 0x1234);
  // Client ids start at 1 and go up by one per submit, whatever the question.
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);
  EXPECT_TRUE(h.take().empty());

  auto sends = h.doq().sends();
  ASSERT_EQ(sends.size(), 2u);
  EXPECT_TRUE(h.doh().sends().empty());
  EXPECT_TRUE(h.udp().sends().empty());
  // Both clients used txid 0x1234, yet each upstream query carries upstream_id(race), so two races
  // never share an id on the wire.
  EXPECT_EQ(EngineHarness::txid(sends[0].query), h.steps().upstream_id(1));
  EXPECT_EQ(EngineHarness::txid(sends[1].query), h.steps().upstream_id(2));
  EXPECT_NE(EngineHarness::txid(sends[0].query), EngineHarness::txid(sends[1].query));
  // Apart from the id the client's query goes out unchanged.
  Bytes expected = EngineHarness::query("example.com", 0x1234);
  dns::set_txid(expected, h.steps().upstream_id(1));
  EXPECT_EQ(sends[0].query, expected);

  const auto& race = h.st().races.by_id.at(1);
  // The waiter pairs the client id with the client's txid, so the answer can be restored to that
  // txid on delivery.
  EXPECT_EQ(race.waiters, (std::vector<racer::Waiter>{{first, 0x1234}}));
  // With no latency stats yet, QUIC is ranked first and HTTPS second.
  EXPECT_EQ(race.order, (std::array<TransportKind, 2>{TransportKind::Doq, TransportKind::Doh}));
  // Timing rules with no stats: the race gives up at +2'000 ms, the second kind joins at +250 ms,
  // and each attempt has a soft deadline at +1'500 ms.
  EXPECT_EQ(race.deadline, h.now() + 2'000);
  EXPECT_EQ(race.second_at, h.now() + 250);
  EXPECT_FALSE(race.second_launched);
  ASSERT_EQ(race.attempts.size(), 1u);
  EXPECT_EQ(race.attempts.begin()->second.soft_deadline, h.now() + 1'500);
  EXPECT_EQ(h.st().races.attempt_owner.at(sends[0].id), 1u);
  EXPECT_EQ(h.st().races.index.at(key_of("example.com")), 1u);
  EXPECT_EQ(h.st().activity.last_send_at, h.now());
  // Both pending client queries count as unserved from the moment they arrived.
  EXPECT_EQ(h.st().wedge.unserved_count, 2u);
  EXPECT_EQ(h.st().wedge.unserved_since, h.now());
  EXPECT_EQ(h.st().failures.liveness_anchor_at, h.now());
}

TEST(EngineQuery, UpstreamIdsDifferBetweenEngines) {
  // The id hash is keyed per engine, so the ids of race 1..8 are not predictable across runs.
  EngineHarness a, b;
  bool differ = false;
  // Eight races are compared rather than one, so a single chance collision between the two
  // engines' keyed hashes cannot fail the test.
  for (uint64_t race = 1; race <= 8; ++race) differ |= a.steps().upstream_id(race) != b.steps().upstream_id(race);
  EXPECT_TRUE(differ);
}

// Five successes each give HTTPS a p95 of 80 ms and QUIC 120 ms, so HTTPS is ranked first. The
// second-kind delay follows the leader's p95 but does not go below 150 ms, against 250 ms with no
// stats.
TEST(EngineQuery, QuicRanksBehindABetterHttpsTransport) {
  EngineHarness h;
  h.set_path();
  for (int i = 0; i < 5; ++i) {
    h.st().stats.at(TransportKind::Doh).record_success(h.st().network.fingerprint, 80, h.now());
    h.st().stats.at(TransportKind::Doq).record_success(h.st().network.fingerprint, 120, h.now());
  }
  h.submit("example.com", 7);
  EXPECT_EQ(h.doh().sends().size(), 1u);
  EXPECT_TRUE(h.doq().sends().empty());
  const auto& race = h.st().races.by_id.begin()->second;
  EXPECT_EQ(race.order[0], TransportKind::Doh);
  EXPECT_EQ(race.second_at, h.now() + 150);  // the first kind's p95 of 80, raised to 150
}

// "example.com" and "EXAMPLE.com." fold to one question. The second client joins the running race
// instead of starting one, and that is counted as coalesced.
TEST(EngineQuery, EqualQuestionsShareOneRaceAndEachClientGetsItsOwnId) {
  EngineHarness h;
  h.set_path();
  uint64_t a = h.submit("example.com", 0x0a0a);
  uint64_t b = h.submit("EXAMPLE.com.", 0x0b0b);
  EXPECT_EQ(h.counter("coalesced"), 1u);
  ASSERT_EQ(h.st().races.by_id.size(), 1u);
  ASSERT_EQ(h.doq().sends().size(), 1u);

  auto sent = EngineHarness::last_send(h.doq());
  // One upstream answer is delivered to both waiters, each under its own txid.
  h.doq().answer(sent.id, EngineHarness::answer_a(sent.query));
  auto out = h.tick();
  auto ans_a = EngineHarness::answer_for(out, a);
  auto ans_b = EngineHarness::answer_for(out, b);
  ASSERT_TRUE(ans_a && ans_b);
  EXPECT_EQ(EngineHarness::txid(ans_a->bytes), 0x0a0a);
  EXPECT_EQ(EngineHarness::txid(ans_b->bytes), 0x0b0b);
  // Answering the race removes it from both by_id and the question index.
  EXPECT_EQ(h.st().races.by_id.count(1), 0u);
  EXPECT_EQ(h.st().races.index.count(key_of("example.com")), 0u);
}

TEST(EngineQuery, ALabelHoldingADotIsAnotherQuestionThanTheDottedName) {
  EngineHarness h;
  h.set_path();
  const Bytes dotted = EngineHarness::query("late1400.test", 1);
  // The one label "late1400.test": 13 bytes with a dot inside.
  Bytes one_label(dotted.begin(), dotted.begin() + 12);
  // Length byte 13, the label bytes, the root byte 0, then type 1 and class 1.
  const Bytes label = {13, 'l', 'a', 't', 'e', '1', '4', '0', '0', '.', 't', 'e', 's', 't', 0, 0, 1, 0, 1};
  one_label.insert(one_label.end(), label.begin(), label.end());
  // A different txid keeps the two client queries apart on the wire.
  dns::set_txid(one_label, 2);

  const uint64_t a = h.engine->submit_query(dotted);
  const uint64_t b = h.engine->submit_query(one_label);
  // The wire form, not the printed name, decides equality, so the two questions neither coalesce
  // nor share a cache entry.
  EXPECT_EQ(h.counter("coalesced"), 0u);
  ASSERT_EQ(h.doq().sends().size(), 2u);

  // Each client gets the answer to its own question, and each is cached apart.
  for (const auto& sent : h.doq().sends()) h.doq().answer(sent.id, EngineHarness::answer_a(sent.query));
  auto out = h.tick();
  auto ans_a = EngineHarness::answer_for(out, a);
  auto ans_b = EngineHarness::answer_for(out, b);
  ASSERT_TRUE(ans_a && ans_b);
  EXPECT_TRUE(dns::response_matches_query(ans_a->bytes, dotted));
  EXPECT_TRUE(dns::response_matches_query(ans_b->bytes, one_label));
  // Two entries: the answers are cached under distinct keys.
  EXPECT_EQ(h.st().cache.size(), 2u);
}

// A query with the DO bit set gets its own race and its own key. It does not join the plain query
// for the same name.
TEST(EngineQuery, TheDoBitMakesAnotherQuestion) {
  EngineHarness h;
  h.set_path();
  // submit's extra arguments here are qtype 1 and the DO bit.
  h.submit("example.com", 1, 1, false);
  h.submit("example.com", 2, 1, true);
  EXPECT_EQ(h.st().races.by_id.size(), 2u);
  EXPECT_EQ(h.counter("coalesced"), 0u);
  // Only the query with DO set is counted as a DO-bit arrival.
  EXPECT_EQ(h.counter("dns.do_bit_arrivals"), 1u);
  EXPECT_TRUE(h.st().races.index.count(key_of("example.com", 1, true)));
}

// Names the engine treats as local skip the race and go as plain forwards to the path's resolvers,
// in their order. This includes a name under the "branch.example" suffix passed to set_path.
TEST(EngineQuery, LocalNamesArePlainForwardsToThePathsResolvers) {
  EngineHarness h;
  h.set_path({"192.168.1.1", "fd00::1"}, true, {"branch.example"});
  for (auto [name, txid] : std::vector<std::pair<std::string, uint16_t>>{
           {"printer.lan", 0x1001}, {"nas.branch.example", 0x1002}, {"captive.apple.com", 0x1003}}) {
    uint64_t id = h.submit(name, txid);
    auto fwd = EngineHarness::forwards(h.take());
    ASSERT_EQ(fwd.size(), 1u) << name;
    EXPECT_EQ(fwd[0].servers, (std::vector<std::string>{"192.168.1.1", "fd00::1"}));
    EXPECT_FALSE(fwd[0].id_only);
    // id_only is false and the bytes match the client's query exactly, txid included, so the
    // forward goes out unrewritten.
    EXPECT_EQ(fwd[0].query, EngineHarness::query(name, txid));  // the client's own id
    // The pending entry, keyed by the forward's id, holds what is needed to answer the client: its
    // id, its txid, and a deadline 2'000 ms out.
    const auto& entry = std::get<PlainPending::Local>(h.st().plain.pending.at(fwd[0].id).kind);
    EXPECT_EQ(entry.client_id, id);
    EXPECT_EQ(entry.client_txid, txid);
    EXPECT_EQ(entry.deadline, h.now() + 2'000);
  }
  EXPECT_EQ(h.counter("local_forward"), 3u);
  EXPECT_TRUE(h.doq().sends().empty());
  // Forwarded local names do not count as unserved queries.
  EXPECT_EQ(h.st().wedge.unserved_count, 0u);
}

TEST(EngineQuery, LocalNamesWithoutPathResolvers) {
  {
    EngineHarness h;  // no path: the public resolvers
    h.submit("router.lan", 5);
    auto fwd = EngineHarness::forwards(h.take());
    ASSERT_EQ(fwd.size(), 1u);
    EXPECT_EQ(fwd[0].servers.size(), 6u);
    EXPECT_EQ(fwd[0].servers[0], "8.8.8.8");
    EXPECT_EQ(h.counter("local_public_fallthrough"), 1u);
  }
  {
    HarnessOptions options;
    options.platform = Platform::Windows;
    // On the Windows platform there is no public fall-through: with no path the client gets
    // SERVFAIL (rcode 2) at once.
    EngineHarness h(options);
    uint64_t id = h.submit("router.lan", 5);
    auto out = h.take();
    EXPECT_TRUE(EngineHarness::forwards(out).empty());
    auto a = EngineHarness::answer_for(out, id);
    ASSERT_TRUE(a);
    EXPECT_EQ(EngineHarness::rcode(a->bytes), 2);
  }
}

// With protection off every query, local or not, is answered SERVFAIL under the client's txid.
// Nothing is raced or forwarded.
TEST(EngineQuery, ProtectionOffAnswersServfailEvenForLocalNames) {
  EngineHarness h;
  h.set_path();
  h.engine->set_protection_enabled(false);
  // Drains whatever the toggle emitted, so each loop pass sees only its own answer.
  h.take();
  for (const char* name : {"example.com", "printer.lan"}) {
    uint64_t id = h.submit(name, 0x5151);
    auto out = h.take();
    ASSERT_EQ(out.size(), 1u) << name;
    auto a = EngineHarness::answer_for(out, id);
    ASSERT_TRUE(a);
    EXPECT_EQ(EngineHarness::rcode(a->bytes), 2);
    EXPECT_EQ(EngineHarness::txid(a->bytes), 0x5151);
  }
  EXPECT_TRUE(h.doq().sends().empty());
  EXPECT_TRUE(h.st().plain.pending.empty());
  EXPECT_EQ(h.st().wedge.unserved_count, 0u);
}

// Inputs are an empty message, a single byte, and a header followed by a label length of 0x3f with
// no label bytes after it. Each gets SERVFAIL without starting a race.
TEST(EngineQuery, MalformedQueriesGetServfailAndChangeNothingElse) {
  EngineHarness h;
  for (Bytes junk : {Bytes{}, Bytes{0x12}, Bytes{0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0, 0x3f}}) {
    uint64_t id = h.engine->submit_query(junk);
    auto out = h.take();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].as_answer()->id, id);
    EXPECT_EQ(EngineHarness::rcode(out[0].as_answer()->bytes), 2);
  }
  // Three junk submits still used client ids 1 to 3, so the next id is 4.
  EXPECT_EQ(h.st().next_client_id, 4u);
  // Junk still counts as client activity.
  EXPECT_EQ(h.st().activity.last_client_query_at, h.now());
  EXPECT_TRUE(h.st().races.by_id.empty());
  EXPECT_EQ(h.st().wedge.unserved_count, 0u);
}

TEST(EngineQuery, MessagesThatAreNoStandardQueryAreAnsweredHereAndNeverForwarded) {
  // ORs bits into header byte 2: 0x80 is the QR (response) bit, and opcode sits in bits 3 to 6,
  // hence the shift by 3.
  auto with_flags = [](Bytes q, uint8_t set) {
    q[2] |= set;
    return q;
  };
  struct Case {
    const char* what;
    Bytes message;
    uint8_t rcode;
  };
  // A response gets FORMERR (1), a non-zero opcode gets NOTIMP (4), and zone transfers (qtype 252
  // and 251) get REFUSED (5), even for a local name.
  const Case cases[] = {
      {"a response", with_flags(EngineHarness::query("example.com", 1), 0x80), 1},       // FORMERR
      {"opcode UPDATE", with_flags(EngineHarness::query("example.com", 2), 5 << 3), 4},  // NOTIMP
      {"opcode 15", with_flags(EngineHarness::query("example.com", 3), 15 << 3), 4},
      {"AXFR", EngineHarness::query("example.com", 4, 252), 5},                         // REFUSED
      {"IXFR", EngineHarness::query("example.com", 5, 251), 5},
      {"AXFR of a local name", EngineHarness::query("printer.local", 6, 252), 5},
  };
  for (const Case& c : cases) {
    EngineHarness h;
    h.set_path();
    const uint64_t id = h.engine->submit_query(c.message);
    auto out = h.take();
    ASSERT_EQ(out.size(), 1u) << c.what;
    // Each case must yield an answer and never a forward.
    ASSERT_TRUE(out[0].as_answer()) << c.what << ": nothing may go to a resolver";
    EXPECT_EQ(out[0].as_answer()->id, id) << c.what;
    EXPECT_EQ(EngineHarness::rcode(out[0].as_answer()->bytes), c.rcode) << c.what;
    EXPECT_EQ(EngineHarness::txid(out[0].as_answer()->bytes), EngineHarness::txid(c.message)) << c.what;
    EXPECT_TRUE(h.st().races.by_id.empty()) << c.what;
    EXPECT_TRUE(h.doq().sends().empty() && h.doh().sends().empty() && h.udp().sends().empty()) << c.what;
  }
  // A class other than IN is still a standard query: it goes upstream under its own key.
  EngineHarness h;
  h.set_path();
  // qtype 16. The last byte of the question is the low byte of its class, so setting it to 3 makes
  // the class CH.
  Bytes chaos = EngineHarness::query("version.bind", 7, 16);
  chaos[chaos.size() - 1] = 3;  // class CH
  h.engine->submit_query(chaos);
  // A class other than IN is still a standard query and goes upstream under its own key.
  EXPECT_EQ(h.doq().sends().size(), 1u);
}

// In portal passthrough a fresh cache hit is still served locally. A miss is forwarded id-only to
// the path's resolver, and the current portal epoch is stamped on the pending entry.
TEST(EngineQuery, PortalPassthroughServesFreshHitsAndForwardsTheRest) {
  EngineHarness h;
  h.set_path({"10.0.0.1"});
  h.st().portal.passthrough = true;
  h.st().portal.epoch = 3;
  h.st().cache.insert(key_of("cached.example"), EngineHarness::answer_a(EngineHarness::query("cached.example", 9)),
                      h.now());

  uint64_t hit = h.submit("cached.example", 0x7777);
  uint64_t miss = h.submit("login.hotel.example", 0x8888);
  auto out = h.take();
  auto a = EngineHarness::answer_for(out, hit);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::txid(a->bytes), 0x7777);
  auto fwd = EngineHarness::forwards(out);
  ASSERT_EQ(fwd.size(), 1u);
  // id_only: only the txid is rewritten on the way out.
  EXPECT_TRUE(fwd[0].id_only);
  EXPECT_EQ(fwd[0].servers, std::vector<std::string>{"10.0.0.1"});
  const auto& entry = std::get<PlainPending::Portal>(h.st().plain.pending.at(fwd[0].id).kind);
  EXPECT_EQ(entry.client_id, miss);
  EXPECT_EQ(entry.epoch, 3u);
  // The pending portal entry keeps the question's key.
  EXPECT_EQ(entry.key, key_of("login.hotel.example"));
  EXPECT_EQ(h.counter("portal_forward"), 1u);
  EXPECT_TRUE(h.doq().sends().empty());
}

void cool_down(EngineHarness& h, TransportKind kind) {
  // Puts the transport's breaker into cooldown for the next 30 s.
  h.st().stats.at(kind).cooldown_until_ms = h.now() + 30'000;
}

// With both encrypted kinds cooling, the race's first send goes out on plain UDP. The skip and the
// plain-first send are each counted once.
TEST(EngineQuery, BothEncryptedKindsCoolingSendsOnUdpFirst) {
  EngineHarness h;
  h.set_path();
  cool_down(h, TransportKind::Doq);
  cool_down(h, TransportKind::Doh);
  h.submit("example.com", 1);
  EXPECT_TRUE(h.doq().sends().empty());
  EXPECT_TRUE(h.doh().sends().empty());
  ASSERT_EQ(h.udp().sends().size(), 1u);
  EXPECT_EQ(h.counter("dial.breaker_skip"), 1u);
  EXPECT_EQ(h.counter("plain_upstream.first"), 1u);
  EXPECT_TRUE(h.take().empty());
}

// Only the first-ranked kind is cooling, so the second kind is sent at once instead of waiting its
// 250 ms. The race marks it launched so the timer does not launch it again.
TEST(EngineQuery, FirstKindCoolingSendsOnTheSecond) {
  EngineHarness h;
  h.set_path();
  cool_down(h, TransportKind::Doq);
  h.submit("example.com", 1);
  EXPECT_TRUE(h.doq().sends().empty());
  EXPECT_EQ(h.doh().sends().size(), 1u);
  EXPECT_TRUE(h.st().races.by_id.begin()->second.second_launched);
  EXPECT_EQ(h.counter("dial.breaker_skip"), 1u);
  EXPECT_EQ(h.counter("plain_upstream.first"), 0u);
}

// With every kind cooling, UDP included, no race starts and the query drops to the failure ladder.
// A name with nothing cached gets SERVFAIL; a name with an expired entry gets the stale answer.
TEST(EngineQuery, NothingAllowedFallsToTheFailureLadder) {
  EngineHarness h;
  h.set_path();
  for (auto k : kAllTransportKinds) cool_down(h, k);
  // TTL 60, inserted 120 s ago, so the entry is past its TTL. It is served with TTL 30.
  h.st().cache.insert(key_of("stale.example"), EngineHarness::answer_a(EngineHarness::query("stale.example", 9), {1, 2, 3, 4}, 60),
                      h.now() - 120'000);

  uint64_t servfailed = h.submit("example.com", 0x0101);
  uint64_t stale = h.submit("stale.example", 0x0202);
  auto out = h.take();
  auto a = EngineHarness::answer_for(out, servfailed);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::rcode(a->bytes), 2);
  EXPECT_EQ(EngineHarness::txid(a->bytes), 0x0101);
  auto b = EngineHarness::answer_for(out, stale);
  ASSERT_TRUE(b);
  EXPECT_EQ(EngineHarness::txid(b->bytes), 0x0202);
  EXPECT_EQ(dns::min_ttl(b->bytes), 30u);
  EXPECT_EQ(h.counter("servfail_synth"), 1u);
  EXPECT_EQ(h.counter("stale_served"), 1u);
  EXPECT_TRUE(h.st().races.by_id.empty());
  EXPECT_TRUE(h.udp().sends().empty());
}

// When fail-open is on, the race still starts. A floor forward also goes out carrying the race's
// upstream query, to the public resolvers first and the path's resolver last. The race keeps that
// forward's id, and the send counts as a race failure.
TEST(EngineQuery, FallenOpenClientRacesAlsoGoToTheFloor) {
  EngineHarness h;
  h.set_path({"192.168.1.1"});
  h.st().failures.fail_open = true;
  h.submit("example.com", 1);
  auto fwd = EngineHarness::forwards(h.take());
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0].servers.front(), "8.8.8.8");
  EXPECT_EQ(fwd[0].servers.back(), "192.168.1.1");
  EXPECT_EQ(fwd[0].query, EngineHarness::last_send(h.doq()).query);  // the race's upstream query
  EXPECT_EQ(h.st().races.by_id.begin()->second.floor_plain_id, fwd[0].id);
  EXPECT_EQ(h.counter("floor_forward"), 1u);
  EXPECT_EQ(h.st().failures.race_failures, 1u);
}

// route_query with true makes an engine probe. A probe uses the first-ranked kind even while it is
// cooling. It leaves unserved, liveness and client-activity state alone, and it has no waiters.
TEST(EngineQuery, EngineProbesSkipClientBookkeepingAndNeverJoin) {
  EngineHarness h;
  h.set_path();
  cool_down(h, TransportKind::Doq);
  uint64_t probe = h.steps().route_query(EngineHarness::query("probe.example", 0), true);
  ASSERT_EQ(h.doq().sends().size(), 1u);  // first kind even while cooling
  EXPECT_EQ(h.st().wedge.unserved_count, 0u);
  EXPECT_FALSE(h.st().failures.liveness_anchor_at);
  EXPECT_FALSE(h.st().activity.last_client_query_at);
  EXPECT_TRUE(h.st().races.by_id.begin()->second.waiters.empty());

  uint64_t client = h.submit("example.com", 2);
  uint64_t second_probe = h.steps().route_query(EngineHarness::query("example.com", 0), true);
  // Probes and clients draw from one rising id sequence.
  EXPECT_GT(second_probe, client);
  EXPECT_GT(client, probe);
  EXPECT_EQ(h.st().races.by_id.size(), 2u);
  for (const auto& [id, race] : h.st().races.by_id) {
    // The client's race keeps its single waiter, and no coalescing is counted.
    if (race.qname == "example.com") {
      EXPECT_EQ(race.waiters.size(), 1u);
    }
  }
  EXPECT_EQ(h.counter("coalesced"), 0u);
}

// Calibration is rate-limited: a second call 1'000 ms later sends nothing. It queries type A for
// calibration_name() as an internal race, and goes out again once 3'600'000 ms have passed.
TEST(EngineQuery, CalibrationGoesOutAtMostOnceAnHour) {
  EngineHarness h;
  h.set_path();
  h.steps().send_blocklog_calibration(h.now());
  h.steps().send_blocklog_calibration(h.now() + 1'000);
  EXPECT_EQ(h.counter("blocklog_calibration"), 1u);
  auto sent = EngineHarness::last_send(h.doq());
  auto q = dns::parse_question(sent.query);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->name, h.st().block_log.calibration_name());
  EXPECT_EQ(q->qtype, 1);
  EXPECT_TRUE(h.st().races.by_id.begin()->second.internal);

  h.advance(3'600'000);
  h.steps().send_blocklog_calibration(h.now());
  EXPECT_EQ(h.counter("blocklog_calibration"), 2u);
  // A fresh block address needs no calibration for a day.
  h.st().block_log.block_address = std::array<uint8_t, 4>{192, 0, 2, 10};
  h.st().block_log.block_address_learned_at = h.now();
  h.advance(3'600'000);
  h.steps().send_blocklog_calibration(h.now());
  EXPECT_EQ(h.counter("blocklog_calibration"), 2u);
}

TEST(EngineQuery, FloorServers) {
  {
    EngineHarness h;
    h.set_path({"8.8.8.8", "192.168.1.1"});
    EXPECT_EQ(h.steps().floor_servers(),
              (std::vector<std::string>{"8.8.8.8", "8.8.4.4", "1.1.1.1", "2001:4860:4860::8888",
                                        "2001:4860:4860::8844", "2606:4700:4700::1111", "192.168.1.1"}));
    EXPECT_EQ(h.counter("floor_public_fallback"), 1u);
    EXPECT_EQ(h.counter("floor_router_first"), 0u);

    // With the silent-strike count at 2, the router moves up to second place and both router-first
    // counters tick.
    h.st().plain.public_silent_strikes = 2;
    auto list = h.steps().floor_servers();
    EXPECT_EQ(list.size(), 7u);
    EXPECT_EQ(list[0], "8.8.8.8");
    EXPECT_EQ(list[1], "192.168.1.1");
    EXPECT_EQ(list[2], "8.8.4.4");
    EXPECT_EQ(h.counter("floor_router_first"), 1u);
    EXPECT_EQ(h.counter("floor_router_first.public_silent"), 1u);
  }
  {
    HarnessOptions options;
    options.platform = Platform::Windows;
    EngineHarness h(options);
    // On the Windows platform the floor has no public resolvers: it is empty without a path and
    // only the path's servers with one.
    EXPECT_TRUE(h.steps().floor_servers().empty());
    h.set_path({"192.168.1.1"});
    EXPECT_EQ(h.steps().floor_servers(), std::vector<std::string>{"192.168.1.1"});
    EXPECT_EQ(h.counter("floor_public_fallback"), 0u);
  }
}

// A cacheable denial: NOERROR with a CNAME and no address.
Bytes cached_denial(const Bytes& query) { return dns::build_negative_response(query, 0, "gone.example").value(); }

// One row of the cached-answer table: a setup run after the cache entry is inserted and before the
// client submits, plus the expected outcome.
struct CachedAuthorityCase {
  const char* name;
  void (*setup)(EngineHarness&);
  bool denial;           // the cached answer denies the name; else it carries an address
  const char* counter;   // counted once by the lookup
  bool forwarded;        // asked the network's resolver instead of serving the cache
};

void no_tokens(EngineHarness& h) {
  // Takes tokens until the bucket refuses at this instant, leaving none for the lookup.
  while (h.st().local_authority.try_take_token(h.now())) {
  }
}
// Records the test name as known local with a negative proof.
void known_local(EngineHarness& h) { h.st().local_authority.admit("nas.corp.example", local_authority::Proof::Negative); }
// Gives block_log a block address learned now, which counts as calibrated.
void calibrated(EngineHarness& h) {
  h.st().block_log.block_address = std::array<uint8_t, 4>{192, 0, 2, 10};
  h.st().block_log.block_address_learned_at = h.now();
}

const CachedAuthorityCase kCachedAuthorityCases[] = {
    {"a denial of an unknown name is checked", [](EngineHarness&) {}, true, "local_authority.speculate.cache", true},
    {"an address of an unknown name is served", [](EngineHarness&) {}, false, "cache_fresh", false},
    {"a recent denial is served",
     [](EngineHarness& h) { h.st().local_authority.remember_negative("nas.corp.example", h.now()); }, true,
     "cache_fresh", false},
    {"a silent router is not asked",
     [](EngineHarness& h) { h.st().local_authority.router_silent_until = h.now() + 1; }, true, "cache_fresh", false},
    {"without a token nothing is learned", no_tokens, true, "local_authority.suppressed", false},
    {"under a portal suffix no token is needed",
     [](EngineHarness& h) {
       no_tokens(h);
       ASSERT_TRUE(h.st().local_authority.admit_portal_host("login.corp.example", h.now()));
     },
     true, "local_authority.speculate.cache", true},
    {"a known name waits for calibration", known_local, false, "local_authority.skip.uncalibrated", false},
    {"a known name goes to the network",
     [](EngineHarness& h) {
       known_local(h);
       calibrated(h);
     },
     false, "local_authority.route", true},
};

// For each row, a fresh cache entry for nas.corp.example is either served under the client's txid
// or held back and forwarded to 192.168.1.1. The row's counter must tick exactly once, and no case
// leaves an unserved query.
TEST(EngineQuery, CachedAnswersOfLocalNamesAreCheckedWithTheNetworksResolver) {
  for (const auto& c : kCachedAuthorityCases) {
    EngineHarness h;
    h.set_path({"192.168.1.1"});
    // Precondition: a path with a private resolver turns the local-authority checks on.
    ASSERT_TRUE(h.steps().local_authority_active());
    Bytes q = EngineHarness::query("nas.corp.example", 0x0bad);
    // Insert comes before setup, so setups see the entry already cached.
    h.st().cache.insert(key_of("nas.corp.example"), c.denial ? cached_denial(q) : EngineHarness::answer_a(q), h.now());
    c.setup(h);

    uint64_t id = h.submit("nas.corp.example", 0x1357);
    auto out = h.take();
    EXPECT_EQ(h.counter(c.counter), 1u) << c.name;
    auto fwd = EngineHarness::forwards(out);
    auto a = EngineHarness::answer_for(out, id);
    if (c.forwarded) {
      EXPECT_FALSE(a) << c.name;
      ASSERT_EQ(fwd.size(), 1u) << c.name;
      EXPECT_EQ(fwd[0].servers, std::vector<std::string>{"192.168.1.1"}) << c.name;
      EXPECT_EQ(h.counter("cache_fresh"), 0u) << c.name;
    } else {
      ASSERT_TRUE(a) << c.name;
      EXPECT_EQ(EngineHarness::txid(a->bytes), 0x1357) << c.name;
      // A served answer must keep its kind: the denial stays a denial, the address stays an
      // address.
      EXPECT_EQ(dns::is_negative_for_address(a->bytes), c.denial) << c.name;
      EXPECT_EQ(h.counter("cache_fresh"), 1u) << c.name;
    }
    EXPECT_EQ(h.st().wedge.unserved_count, 0u) << c.name;
  }
}

// An engine probe whose cached answer goes to the network's resolver has served no client: the
// clients' unanswered queries stay on record and a running repair run goes on.
TEST(EngineQuery, AProbeCheckedWithTheNetworksResolverServesNoClient) {
  EngineHarness h;
  h.set_path({"192.168.1.1"});
  Bytes q = EngineHarness::query("nas.corp.example", 0);
  h.st().cache.insert(key_of("nas.corp.example"), cached_denial(q), h.now());
  // Unserved state and a running ladder are seeded so the test can show a probe's forward leaves
  // both untouched.
  h.st().wedge.unserved_since = h.now() - 5'000;
  h.st().wedge.unserved_count = 2;
  h.st().ladder.state = health::RunState::Running;

  uint64_t probe = h.steps().route_query(q, true);
  auto out = h.take();
  EXPECT_EQ(h.counter("local_authority.speculate.cache"), 1u);
  EXPECT_EQ(EngineHarness::forwards(out).size(), 1u);
  // The probe gets no answer; only the forward goes out.
  EXPECT_FALSE(EngineHarness::answer_for(out, probe));
  EXPECT_EQ(h.st().wedge.unserved_count, 2u);
  EXPECT_EQ(h.st().wedge.unserved_since, h.now() - 5'000);
  EXPECT_TRUE(h.st().ladder.running());
  EXPECT_EQ(h.counter("ladder_ended_wedge_cleared"), 0u);
}

TEST(EngineQuery, AnsweringWaitersWithoutAnAnswerSynthesisesServfail) {
  EngineHarness h;
  Bytes q = EngineHarness::query("example.com", 0x4242);
  // With no answer, every waiter gets a SERVFAIL under its own txid, one output each, in waiter
  // order.
  h.steps().answer_waiters({{7, 0x0707}, {8, 0x0808}}, std::nullopt, q);
  // Bytes too short to hold an id are passed through unchanged.
  h.steps().answer_waiters({{9, 0x0909}}, Bytes{0x01}, q);  // too short to carry an id
  auto out = h.take();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(EngineHarness::txid(out[0].as_answer()->bytes), 0x0707);
  EXPECT_EQ(EngineHarness::rcode(out[1].as_answer()->bytes), 2);
  EXPECT_EQ(out[2].as_answer()->bytes, Bytes{0x01});
}

}  // namespace
}  // namespace norvale
