/*
 * Tests how the engine checks filter denials and known local names against the network's own
 * resolvers. Bench wraps EngineHarness with a usable path, a clock past T0 and a seeded block
 * address. `ask` drives one client query through an encrypted upstream answer and a tick,
 * `forward` picks the single plain forward out of that tick's output, and `reply` feeds a resolver
 * answer back and collects what the engine emits. FloorBench does the same for a fail-open forward
 * to public resolvers. Each test builds a fresh bench, so counters and pending state never carry
 * over between cases.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <string>
#include <vector>

#include "dns.h"
#include "support/engine_harness.h"

namespace norvale {
namespace {

using testing::EngineHarness;
using testing::HarnessOptions;

constexpr uint64_t T0 = 10'000;  // past the breaker's start-up grace
// Seeded as the learned block address in every Bench, so an upstream answer carrying it reads as
// the filter's block answer.
constexpr std::array<uint8_t, 4> kBlockAddress{146, 112, 61, 106};
constexpr std::array<uint8_t, 4> kPublic{93, 184, 216, 34};
constexpr std::array<uint8_t, 4> kPrivate{10, 0, 0, 5};
constexpr const char* kName = "printer.corp.example";

using V4 = std::array<uint8_t, 4>;
using V6 = std::array<uint8_t, 16>;

// Appends `v` big-endian: 0x012c becomes 0x01 then 0x2c.
void put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

// A NOERROR reply to `query` (its id and question, which must be the whole query) with one
// record per address, all with the given TTL.
Bytes reply_with(const Bytes& query, const std::vector<V4>& v4, const std::vector<V6>& v6 = {}, uint32_t ttl = 300) {
  // Starting from the query keeps its id and question section, so records appended after it land
  // in the answer section; a query with extra records would break that layout.
  Bytes out = query;
  // Header flags: 0x81 sets the response bit and keeps recursion desired, and 0x80 sets recursion
  // available with rcode 0 (NOERROR).
  out[2] = 0x81;
  out[3] = 0x80;
  // Answer count goes in bytes 6 and 7; only the low byte is written, so more than 255 records
  // would wrap.
  const size_t count = v4.size() + v6.size();
  out[6] = 0;
  out[7] = static_cast<uint8_t>(count);
  // Each record uses name pointer 0xc00c (the question name at offset 12) and class 1, followed by
  // the TTL as two 16-bit halves: 300 gives 0x0000 then 0x012c.
  auto record = [&](uint16_t type, const uint8_t* data, size_t len) {
    put16(out, 0xc00c);
    put16(out, type);
    put16(out, 1);
    put16(out, static_cast<uint16_t>(ttl >> 16));
    put16(out, static_cast<uint16_t>(ttl));
    put16(out, static_cast<uint16_t>(len));
    out.insert(out.end(), data, data + len);
  };
  // Type 1 is A and type 28 is AAAA, so all IPv4 records come before any IPv6 record.
  for (const auto& a : v4) record(1, a.data(), a.size());
  for (const auto& a : v6) record(28, a.data(), a.size());
  return out;
}

struct Bench : EngineHarness {
  // The clock is set to T0 after the path, so every deadline below counts from T0.
  explicit Bench(HarnessOptions options = {}) : EngineHarness(options) {
    set_path();
    tick_at(T0);
    // Both timestamps are set to the same `now()`, so the block log starts out with kBlockAddress
    // already learned and calibrated.
    st().block_log.block_address = kBlockAddress;
    st().block_log.block_address_learned_at = now();
    st().block_log.calibration_sent_at = now();
  }

  // A client query for `name` whose encrypted answer is `answer` (built from the upstream
  // query); returns the client id. The output of the tick is kept in `last_out`.
  uint64_t ask(std::string_view name, uint16_t txid, const std::function<Bytes(const Bytes&)>& answer) {
    // `submit` sends the query upstream over DoQ, and `answer` turns the captured upstream query
    // into the encrypted reply given back for it.
    uint64_t client = submit(name, txid);
    auto sent = last_send(doq());
    doq().answer(sent.id, answer(sent.query));
    // The clock moves 20 ms before the tick that handles the DoQ answer, so `last_out` holds that
    // tick's client answers and forwards.
    advance(20);
    last_out = tick();
    return client;
  }
  uint64_t ask_denied(std::string_view name, uint16_t txid) {
    return ask(name, txid, [](const Bytes& q) { return EngineHarness::nxdomain(q); });
  }
  // The one authority forward of the last output.
  EngineOut::PlainForward forward() {
    // A missing or extra forward fails the expectation. Returning an empty forward on no match
    // keeps the test running instead of indexing an empty list.
    auto list = forwards(last_out);
    EXPECT_EQ(list.size(), 1u);
    return list.empty() ? EngineOut::PlainForward{} : list[0];
  }
  std::vector<EngineOut> reply(const EngineOut::PlainForward& f, Bytes bytes) {
    engine->on_plain_response_from(f.id, std::move(bytes), std::string("192.168.1.1"));
    return take();
  }

  // Overwritten by every `ask`, so it only ever holds the output of the most recent tick.
  std::vector<EngineOut> last_out;
};

TEST(EngineAuthority, TheGate) {
  struct Case {
    const char* what;
    std::function<void(Bench&)> setup;
    bool active;
  };
  // Only the "usable" case opens the gate; every other case breaks one condition while leaving the
  // rest as Bench set them.
  const Case cases[] = {
      {"usable", [](Bench&) {}, true},
      {"policy off", [](Bench& h) { h.st().switches.local_authority_policy_on = false; }, false},
      {"protection off", [](Bench& h) { h.st().switches.protection_enabled = false; }, false},
      {"full vpn", [](Bench& h) { h.engine->set_mode(CoreMode::FullVpnActive); }, false},
      {"portal", [](Bench& h) { h.st().portal.passthrough = true; }, false},
      {"asleep", [](Bench& h) { h.engine->note_sleep(); }, false},
      {"expensive", [](Bench& h) { h.st().network.path->expensive = true; }, false},
      {"unsatisfied", [](Bench& h) { h.st().network.path->satisfied = false; }, false},
      {"no resolvers", [](Bench& h) { h.st().network.path->dns_servers.clear(); }, false},
      {"no path", [](Bench& h) { h.st().network.path.reset(); }, false},
  };
  for (const auto& c : cases) {
    Bench h;
    c.setup(h);
    EXPECT_EQ(h.steps().local_authority_active(), c.active) << c.what;
    // A denial from the filter is checked with the network's resolver only behind an open gate.
    if (h.st().switches.protection_enabled && !h.st().portal.passthrough) h.ask_denied(kName, 1);
    // A closed gate must also mean no forward was sent, not just that `local_authority_active`
    // reports false.
    EXPECT_EQ(h.counter("local_authority.forward"), c.active ? 1u : 0u) << c.what;
  }
}

// The flags after the deadline are passed as (true, false, false), the combination the
// denial-speculation tests use.
TEST(EngineAuthority, AForwardNeedsTimeAndThePathsOwnResolvers) {
  Bench h;
  const Bytes query = EngineHarness::query(kName, 0x4242);
  const cache::CacheKey question{kName, 1, 1, false};
  std::vector<racer::Waiter> waiters{{7, 0x4242}};

  // A deadline 150 ms away is refused for budget, while 151 ms below is taken, so a forward needs
  // more than 150 ms left.
  EXPECT_FALSE(h.steps().route_via_local_authority(waiters, question, query, std::nullopt, h.now() + 150, true, false,
                                                   false, h.now()));
  EXPECT_EQ(h.counter("local_authority.skip.budget"), 1u);
  // A refused route leaves the waiters with the caller, so it can still answer them another way.
  EXPECT_EQ(waiters.size(), 1u);  // still the caller's
  EXPECT_TRUE(h.take().empty());

  h.st().network.path->dns_servers.clear();
  EXPECT_FALSE(h.steps().route_via_local_authority(waiters, question, query, std::nullopt, h.now() + 2'000, true,
                                                   false, false, h.now()));
  // With no resolvers the route is refused without adding to the budget counter, which shows it is
  // a separate check.
  EXPECT_EQ(h.counter("local_authority.skip.budget"), 1u);
  EXPECT_TRUE(h.take().empty());

  // Never the public resolvers, even where plain routes would fall through to them.
  h.st().network.path->dns_servers = {"192.168.1.1", "fd00::1"};
  ASSERT_TRUE(h.steps().route_via_local_authority(waiters, question, query, std::nullopt, h.now() + 151, true, false,
                                                  false, h.now()));
  EXPECT_TRUE(waiters.empty());
  auto forwards = EngineHarness::forwards(h.take());
  ASSERT_EQ(forwards.size(), 1u);
  // The forward lists exactly the path's resolvers, IPv4 and IPv6 in their given order.
  EXPECT_EQ(forwards[0].servers, (std::vector<std::string>{"192.168.1.1", "fd00::1"}));
  EXPECT_FALSE(forwards[0].id_only);
  // Pending entries are keyed by the forward id. The index maps the question to that id, which is
  // how a later client asking the same question finds it.
  const auto& entry = std::get<PlainPending::Authority>(h.st().plain.pending.at(forwards[0].id).kind);
  EXPECT_EQ(entry.deadline, h.now() + 151);
  EXPECT_EQ(entry.fingerprint, "net-a|wlan0");
  EXPECT_EQ(h.st().plain.index.at(question), forwards[0].id);
  EXPECT_EQ(h.counter("local_authority.forward"), 1u);
}

TEST(EngineAuthority, ForwardIdsComeFromThePlainIdAndEveryWaiterKeepsItsOwn) {
  Bench h;
  const Bytes query = EngineHarness::query(kName, 0x1111);
  const cache::CacheKey question{kName, 1, 1, false};
  std::vector<uint64_t> ids;
  std::vector<EngineOut::PlainForward> sent;
  // Both forwards carry the same question and client txid, yet each gets its own plain id.
  for (int i = 0; i < 2; ++i) {
    std::vector<racer::Waiter> waiters{{100u + i, 0x1111}};
    ASSERT_TRUE(h.steps().route_via_local_authority(waiters, question, query, std::nullopt, h.now() + 2'000, true,
                                                    false, false, h.now()));
    auto f = EngineHarness::forwards(h.take());
    ASSERT_EQ(f.size(), 1u);
    // The wire txid is derived from the plain id through `upstream_id` after the shown XOR, not
    // copied from the client's 0x1111.
    EXPECT_EQ(EngineHarness::txid(f[0].query), h.steps().upstream_id(f[0].id ^ 0x5a5a0000));
    sent.push_back(f[0]);
  }
  EXPECT_NE(sent[0].id, sent[1].id);

  // A client asking the same question joins the newest forward.
  uint64_t joined = h.submit(kName, 0x2222);
  // With no DoQ send, the joining client is served only from the forward it coalesced onto.
  EXPECT_EQ(h.counter("local_authority.coalesced"), 1u);
  EXPECT_TRUE(h.doq().sends().empty());
  // One reply to the newest forward answers both its original waiter (101) and the joined client,
  // each with its own txid.
  auto out = h.reply(sent[1], reply_with(sent[1].query, {kPrivate}));
  auto a = EngineHarness::answer_for(out, 101);
  auto b = EngineHarness::answer_for(out, joined);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(EngineHarness::txid(a->bytes), 0x1111);
  EXPECT_EQ(EngineHarness::txid(b->bytes), 0x2222);
  EXPECT_EQ(dns::first_a_record(b->bytes), kPrivate);
  EXPECT_EQ(h.counter("local_authority.served"), 2u);

  // A reply carrying the client's id instead of the forward's is not taken.
  Bytes wrong = reply_with(sent[0].query, {kPrivate});
  // A reply whose txid is the client's 0x1111 rather than the forward's derived id is rejected
  // under the strict check and produces no output.
  dns::set_txid(wrong, 0x1111);
  EXPECT_TRUE(h.reply(sent[0], wrong).empty());
  EXPECT_EQ(h.counter("plain_response_rejected.strict"), 1u);
}

TEST(EngineAuthority, ADeniedNameThatTheRouterOwnsIsLearnt) {
  Bench h;
  uint64_t client = h.ask_denied(kName, 0xabcd);
  // The filter's NXDOMAIN is held back while the router is asked, so the client gets nothing on
  // this tick.
  EXPECT_FALSE(EngineHarness::answer_for(h.last_out, client));  // held for the router
  EXPECT_EQ(h.counter("local_authority.speculate"), 1u);
  auto f = h.forward();
  const auto& entry = std::get<PlainPending::Authority>(h.st().plain.pending.at(f.id).kind);
  EXPECT_TRUE(entry.speculative);
  EXPECT_FALSE(entry.from_floor);

  auto out = h.reply(f, reply_with(f.query, {kPrivate}, {}, 300));
  auto a = EngineHarness::answer_for(out, client);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::txid(a->bytes), 0xabcd);
  EXPECT_EQ(dns::first_a_record(a->bytes), kPrivate);
  // The router gave TTL 300 but the served answer carries 60, so longer TTLs are lowered to 60;
  // ShortTtlsAreKept shows 30 passes through.
  EXPECT_EQ(dns::min_ttl(a->bytes), 60u);
  // A name learnt from a denied query is recorded with Negative proof; a confirmation forward
  // records Confirmed instead.
  EXPECT_EQ(h.st().local_authority.exact(kName), local_authority::Proof::Negative);
  EXPECT_EQ(h.counter("local_authority.admit.negative"), 1u);
  auto event = h.delegate->last_event("local_authority.admit");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->message, "printer.corp.example (negative)");
  // Any accepted router answer also stamps the router as alive at the current time.
  EXPECT_EQ(h.st().portal.router_alive_at, h.now());
  EXPECT_TRUE(h.st().plain.pending.empty());
}

TEST(EngineAuthority, RouterAnswersThatAreNotAllPrivateAreRejected) {
  struct Case {
    const char* what;
    std::vector<V4> v4;
    std::vector<V6> v6;
    const char* counter;
  };
  const V6 public_v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  // Loopback counts as public here, and an answer with no addresses has its own rejection counter.
  const Case cases[] = {
      {"private and public", {kPrivate, V4{8, 8, 8, 8}}, {}, "local_authority.reject.public"},
      {"private and public v6", {kPrivate}, {public_v6}, "local_authority.reject.public"},
      {"loopback", {V4{127, 0, 0, 1}}, {}, "local_authority.reject.public"},
      {"no addresses", {}, {}, "local_authority.reject.empty"},
  };
  for (const auto& c : cases) {
    Bench h;
    uint64_t client = h.ask_denied(kName, 0x0102);
    auto f = h.forward();
    auto out = h.reply(f, reply_with(f.query, c.v4, c.v6));
    EXPECT_EQ(h.counter(c.counter), 1u) << c.what;
    auto a = EngineHarness::answer_for(out, client);
    ASSERT_TRUE(a) << c.what;
    // Rcode 3 is NXDOMAIN: on rejection the client gets the held denial under its own txid.
    EXPECT_EQ(EngineHarness::rcode(a->bytes), 3) << c.what;  // the filter's denial, as held
    EXPECT_EQ(EngineHarness::txid(a->bytes), 0x0102);
    EXPECT_FALSE(h.st().local_authority.exact(kName)) << c.what;
    // A rejected name is not admitted but is remembered as a recent negative.
    EXPECT_TRUE(h.st().local_authority.negative_recent(kName, h.now())) << c.what;
    EXPECT_EQ(h.counter("local_authority.served"), 0u);
  }
}

TEST(EngineAuthority, AMalformedRouterAnswerIsARejection) {
  Bench h;
  uint64_t client = h.ask_denied(kName, 5);
  auto f = h.forward();
  Bytes bad = reply_with(f.query, {kPrivate});
  // Dropping the last 3 bytes cuts into the final record's data, so parsing fails. This counts
  // both as malformed and as empty.
  bad.resize(bad.size() - 3);  // the record is cut short
  auto out = h.reply(f, bad);
  EXPECT_EQ(h.counter("local_authority.reject.malformed"), 1u);
  EXPECT_EQ(h.counter("local_authority.reject.empty"), 1u);
  auto a = EngineHarness::answer_for(out, client);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::rcode(a->bytes), 3);
}

// An admitted name is routed to the network's resolver; an answer from it with any public
// address evicts the name and is never served.
TEST(EngineAuthority, APublicRouterAnswerForAnAdmittedNameIsNeverServed) {
  // Admitting the name up front makes the next query a plain route instead of a speculation.
  Bench h;
  h.st().local_authority.admit(kName, local_authority::Proof::Negative);
  // The DoQ answer with kPublic is held while the router is asked.
  uint64_t client = h.ask(kName, 9, [](const Bytes& q) { return EngineHarness::answer_a(q, kPublic); });
  EXPECT_EQ(h.counter("local_authority.route"), 1u);
  auto f = h.forward();
  EXPECT_FALSE(std::get<PlainPending::Authority>(h.st().plain.pending.at(f.id).kind).speculative);

  // One public address among private ones is enough to evict the admitted name.
  auto out = h.reply(f, reply_with(f.query, {kPrivate, V4{203, 0, 113, 9}}));
  auto a = EngineHarness::answer_for(out, client);
  ASSERT_TRUE(a);
  // The client gets the held filtered answer with its single address, not the router's two.
  EXPECT_EQ(dns::answer_addresses(a->bytes).size(), 1u);
  EXPECT_EQ(dns::first_a_record(a->bytes), kPublic);  // the filtered answer that was held
  EXPECT_FALSE(h.st().local_authority.exact(kName));
  EXPECT_EQ(h.counter("local_authority.evict"), 1u);
  EXPECT_EQ(h.counter("local_authority.reject.public"), 1u);

  // The filter's block answer always wins over a known local name.
  h.st().local_authority.admit("nas.corp.example", local_authority::Proof::Negative);
  uint64_t blocked =
      h.ask("nas.corp.example", 10, [](const Bytes& q) { return EngineHarness::answer_a(q, kBlockAddress); });
  // An answer carrying kBlockAddress is served to the client at once, even for an admitted name,
  // and is not routed.
  EXPECT_EQ(h.counter("local_authority.block_wins"), 1u);
  EXPECT_TRUE(EngineHarness::answer_for(h.last_out, blocked));
}

TEST(EngineAuthority, ShortTtlsAreKept) {
  Bench h;
  uint64_t client = h.ask_denied(kName, 5);
  auto f = h.forward();
  auto a = EngineHarness::answer_for(h.reply(f, reply_with(f.query, {kPrivate}, {}, 30)), client);
  ASSERT_TRUE(a);
  // 30 stays below the 60 cap, so it is served unchanged.
  EXPECT_EQ(dns::min_ttl(a->bytes), 30u);
}

TEST(EngineAuthority, ThreeSilencesInARowHoldSpeculationOffUntilTheRouterAnswers) {
  Bench h;
  const cache::CacheKey question{kName, 1, 1, false};
  // The held answer is an NXDOMAIN for the same name; its txid is rewritten to each waiter's
  // 0x0707 when served.
  const Bytes held = EngineHarness::nxdomain(EngineHarness::query(kName, 0));
  auto send = [&](uint64_t client) {
    std::vector<racer::Waiter> waiters{{client, 0x0707}};
    EXPECT_TRUE(h.steps().route_via_local_authority(waiters, question, EngineHarness::query(kName, 0x0707), held,
                                                    h.now() + 2'000, true, false, false, h.now()));
    return EngineHarness::forwards(h.take()).at(0);
  };
  for (uint64_t i = 1; i <= 3; ++i) {
    send(i);
    // 1,500 ms is short of the 2,000 ms deadline passed in, yet the held answer is already served,
    // so the wait on the router ends earlier.
    h.advance(1'500);
    auto out = h.tick();
    auto a = EngineHarness::answer_for(out, i);
    ASSERT_TRUE(a);
    EXPECT_EQ(EngineHarness::rcode(a->bytes), 3);  // the held answer at the deadline
    EXPECT_EQ(EngineHarness::txid(a->bytes), 0x0707);
  }
  EXPECT_EQ(h.st().local_authority.router_timeouts, 3u);
  const auto silent_until = h.st().local_authority.router_silent_until;
  ASSERT_TRUE(silent_until);
  // The third timeout in a row starts a 60,000 ms silent period from the moment it happened.
  EXPECT_EQ(*silent_until, h.now() + 60'000);
  EXPECT_EQ(h.counter("local_authority.router_silent"), 1u);
  EXPECT_EQ(h.counter("local_authority.timeout"), 3u);

  // No speculation while silent.
  uint64_t client = h.ask_denied("other.corp.example", 1);
  // While silent, the denied name is served at once and no speculation is started.
  EXPECT_EQ(h.counter("local_authority.skip.router_silent"), 1u);
  EXPECT_TRUE(EngineHarness::answer_for(h.last_out, client));

  // Explicit routes are still sent while silent; they just never trigger speculation.
  send(4);
  h.advance(1'500);
  h.tick();
  // A further timeout during silence neither extends the period nor counts as a new silence event.
  EXPECT_EQ(h.st().local_authority.router_silent_until, silent_until);
  EXPECT_EQ(h.counter("local_authority.router_silent"), 1u);

  // Any router reply, even one with no addresses that is itself rejected, resets the timeout count
  // and ends the silence.
  auto f = send(5);
  h.reply(f, reply_with(f.query, {}));
  EXPECT_EQ(h.st().local_authority.router_timeouts, 0u);
  EXPECT_FALSE(h.st().local_authority.router_silent_until);
}

TEST(EngineAuthority, AnAnswerFromThePreviousNetworkTeachesNothing) {
  Bench h;
  uint64_t client = h.ask_denied(kName, 0x3333);
  auto f = h.forward();
  // Changing only the network id is enough to make the path differ from the one the forward was
  // sent on.
  PathSnapshot other = *h.st().network.path;
  other.network_id = "net-b";
  h.engine->on_path_update(other);
  h.take();
  auto a = EngineHarness::answer_for(h.reply(f, reply_with(f.query, {kPrivate})), client);
  // A reply for a forward sent on the previous network is not learnt from; the client gets the
  // held denial.
  EXPECT_EQ(h.counter("local_authority.stale_network"), 1u);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::rcode(a->bytes), 3);
  EXPECT_FALSE(h.st().local_authority.exact(kName));
}

TEST(EngineAuthority, ConfirmationsAdmitOrDropTheName) {
  Bench h;
  const cache::CacheKey question{kName, 1, 1, false};
  // No waiters and the second flag set make this a confirmation forward: it only updates what is
  // known about the name and answers no one.
  auto confirm = [&] {
    std::vector<racer::Waiter> none;
    EXPECT_TRUE(h.steps().route_via_local_authority(none, question, dns::build_query(0, kName, 1), std::nullopt,
                                                    h.now() + 2'000, false, true, false, h.now()));
    return EngineHarness::forwards(h.take()).at(0);
  };
  // A private-only reply upgrades the name to Confirmed without emitting any output.
  auto f = confirm();
  EXPECT_TRUE(h.reply(f, reply_with(f.query, {kPrivate})).empty());
  EXPECT_EQ(h.st().local_authority.exact(kName), local_authority::Proof::Confirmed);
  EXPECT_EQ(h.counter("local_authority.admit.confirmed"), 1u);
  EXPECT_EQ(h.delegate->last_event("local_authority.admit")->message, "printer.corp.example (confirmed)");

  // A mixed private and public reply to a confirmation drops the name.
  f = confirm();
  EXPECT_TRUE(h.reply(f, reply_with(f.query, {kPrivate, kPublic})).empty());
  EXPECT_FALSE(h.st().local_authority.exact(kName));
  EXPECT_EQ(h.counter("local_authority.confirm.dropped"), 1u);

  // A silent confirmation answers nobody.
  confirm();
  // A silent confirmation counts as a timeout but emits no answer, since no one waits on it.
  h.advance(1'500);
  EXPECT_TRUE(EngineHarness::answers(h.tick()).empty());
  EXPECT_EQ(h.counter("local_authority.timeout"), 1u);
}

// A floor forward's denial from a public resolver is checked with the network's resolver.
struct FloorBench : Bench {
  // Fail-open makes `submit` send a plain forward toward public resolvers, which is kept as
  // `floor` along with the client id.
  FloorBench() {
    st().failures.fail_open = true;
    client = submit(kName, 0x5151);
    auto list = forwards(take());
    EXPECT_EQ(list.size(), 1u);
    floor = list.at(0);
  }
  uint64_t client = 0;
  EngineOut::PlainForward floor;
};

TEST(EngineAuthority, AFloorDenialIsVerifiedWithTheRouter) {
  FloorBench h;
  // An NXDOMAIN from a public resolver, without the AD bit, is not served straight away but is
  // re-asked of the network's resolver.
  h.engine->on_plain_response_from(h.floor.id, EngineHarness::nxdomain(h.floor.query), std::string("8.8.8.8"));
  auto out = h.take();
  EXPECT_FALSE(EngineHarness::answer_for(out, h.client));
  EXPECT_EQ(h.counter("local_authority.speculate.floor"), 1u);
  auto forwards = EngineHarness::forwards(out);
  ASSERT_EQ(forwards.size(), 1u);
  // Only the path's resolver is used for the check, never the public resolver that denied.
  EXPECT_EQ(forwards[0].servers, std::vector<std::string>{"192.168.1.1"});
  const auto& entry = std::get<PlainPending::Authority>(h.st().plain.pending.at(forwards[0].id).kind);
  EXPECT_TRUE(entry.from_floor);
  EXPECT_TRUE(entry.speculative);
  // Floor checks get a fixed 1,500 ms deadline from now.
  EXPECT_EQ(entry.deadline, h.now() + 1'500);

  auto a = EngineHarness::answer_for(h.reply(forwards[0], reply_with(forwards[0].query, {kPrivate})), h.client);
  ASSERT_TRUE(a);
  EXPECT_EQ(dns::first_a_record(a->bytes), kPrivate);
  EXPECT_EQ(EngineHarness::txid(a->bytes), 0x5151);
  EXPECT_EQ(h.counter("floor_served"), 1u);
  EXPECT_EQ(h.counter("floor_served.router"), 1u);
  EXPECT_EQ(h.counter("local_authority.admit.negative"), 1u);
  // A router-served floor answer leaves the race failure count at zero.
  EXPECT_EQ(h.st().failures.race_failures, 0u);
}

TEST(EngineAuthority, AFloorDenialTheRouterDoesNotAnswerGetsTheFloorReply) {
  FloorBench h;
  h.engine->on_plain_response_from(h.floor.id, EngineHarness::nxdomain(h.floor.query), std::string("1.1.1.1"));
  ASSERT_EQ(h.counter("local_authority.speculate.floor"), 1u);
  h.take();
  // Past the 1,500 ms floor deadline with no router reply, the client gets the public resolver's
  // denial under its txid.
  h.advance(1'500);
  auto a = EngineHarness::answer_for(h.tick(), h.client);
  ASSERT_TRUE(a);
  EXPECT_EQ(EngineHarness::rcode(a->bytes), 3);
  EXPECT_EQ(EngineHarness::txid(a->bytes), 0x5151);
  EXPECT_EQ(h.counter("floor_served"), 1u);
  EXPECT_EQ(h.counter("floor_served.public"), 1u);
}

TEST(EngineAuthority, AValidatedOrRouterFloorDenialIsServedAsItIs) {
  for (bool validated : {true, false}) {
    FloorBench h;
    Bytes denial = EngineHarness::nxdomain(h.floor.query);
    // Bit 0x20 of header byte 3 is the AD flag, marking the denial as validated.
    if (validated) denial[3] |= 0x20;  // AD
    h.engine->on_plain_response_from(h.floor.id, denial, std::string(validated ? "8.8.8.8" : "192.168.1.1"));
    auto out = h.take();
    EXPECT_EQ(h.counter("local_authority.speculate.floor"), 0u);
    EXPECT_TRUE(EngineHarness::forwards(out).empty());
    EXPECT_TRUE(EngineHarness::answer_for(out, h.client));
  }
}

// A cached denial is re-checked with the network's resolver before being served.
TEST(EngineAuthority, CachedDenialsAreCheckedAndKnownNamesRouted) {
  Bench h;
  const Bytes q = EngineHarness::query(kName, 1);
  // Cached: a NOERROR answer without addresses (a bare alias).
  auto denial = dns::build_negative_response(q, 0, std::string_view("alias.example"));
  ASSERT_TRUE(denial);
  // The cached answer is a NOERROR with an alias but no addresses, which counts as a denial here.
  h.st().cache.insert(cache::CacheKey{kName, 1, 1, false}, *denial, h.now());
  uint64_t client = h.submit(kName, 0x0909);
  EXPECT_EQ(h.counter("local_authority.speculate.cache"), 1u);
  auto forwards = EngineHarness::forwards(h.take());
  ASSERT_EQ(forwards.size(), 1u);
  // A client held for the check does not count as unserved.
  EXPECT_EQ(h.st().wedge.unserved_count, 0u);
  auto a = EngineHarness::answer_for(h.reply(forwards[0], reply_with(forwards[0].query, {kPrivate})), client);
  ASSERT_TRUE(a);
  EXPECT_EQ(dns::first_a_record(a->bytes), kPrivate);

  // Now known: a cached answer for it goes to the router too, without speculation.
  client = h.submit(kName, 0x0a0a);
  // After admission, the same question is routed straight away rather than speculated.
  EXPECT_EQ(h.counter("local_authority.route"), 1u);
  EXPECT_EQ(EngineHarness::forwards(h.take()).size(), 1u);
}

TEST(EngineAuthority, PortalHostReports) {
  struct Case {
    const char* what;
    std::function<void(Bench&)> setup;
    const char* counter;
  };
  auto failing = [](Bench& h) {
    // Two consecutive failures on every upstream kind are enough to count the path as failing.
    for (auto& [kind, st] : h.st().stats) st.consec_fail = 2;
  };
  // A portal host is admitted only when the path is unvalidated or its upstreams are failing; each
  // other case records why it was ignored.
  const Case cases[] = {
      {"policy off", [](Bench& h) { h.st().switches.local_authority_policy_on = false; }, "local_authority.portal.policy_off"},
      {"no path", [](Bench& h) { h.st().network.path.reset(); }, "local_authority.portal.no_path"},
      {"expensive", [](Bench& h) { h.st().network.path->expensive = true; }, "local_authority.portal.ignored_expensive"},
      {"healthy and validated", [](Bench&) {}, "local_authority.portal.ignored_healthy"},
      {"healthy, unvalidated", [](Bench& h) { h.st().network.path->validated = false; }, "local_authority.admit.portal"},
      {"failing, validated", failing, "local_authority.admit.portal"},
  };
  for (const auto& c : cases) {
    Bench h;
    c.setup(h);
    // The name is given with mixed case and a trailing dot.
    h.engine->note_portal_host("Portal.Hotel-Wifi.Example.COM.");
    EXPECT_EQ(h.counter(c.counter), 1u) << c.what;
  }

  // On macOS an unvalidated path is still ignored as healthy, unlike the default platform above.
  HarnessOptions apple;
  apple.platform = Platform::Macos;
  Bench mac(apple);
  mac.st().network.path->validated = false;
  mac.engine->note_portal_host("portal.hotel-wifi.example.com");
  EXPECT_EQ(mac.counter("local_authority.portal.ignored_healthy"), 1u);

  Bench h;
  h.st().network.path->validated = false;
  h.engine->note_portal_host("portal.hotel-wifi.example.com");
  // A repeated report of the same host counts as a duplicate and raises no second admit event.
  h.engine->note_portal_host("portal.hotel-wifi.example.com");
  EXPECT_EQ(h.counter("local_authority.admit.portal"), 1u);
  EXPECT_EQ(h.counter("local_authority.portal.dup"), 1u);
  EXPECT_EQ(h.st().local_authority.exact("portal.hotel-wifi.example.com"), local_authority::Proof::Portal);
  // Admitting the portal host also makes names under a suffix count, so cam.example.com matches.
  EXPECT_TRUE(h.st().local_authority.under_suffix("cam.example.com"));
  ASSERT_EQ(h.delegate->events_with_key("local_authority.admit").size(), 1u);
  EXPECT_EQ(h.delegate->last_event("local_authority.admit")->message, "portal.hotel-wifi.example.com (portal)");
  auto event = h.delegate->last_event("local_authority.portal");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->message, "portal host admitted from the shell probe");
}

TEST(EngineAuthority, AdmitEventsShowOnlyPrintableCharacters) {
  EngineHarness h;
  // The name has a space and a two-byte UTF-8 sequence (é).
  h.steps().emit_admit_event("negative", "a b\xc3\xa9.example", h.now());
  std::string long_name(300, 'x');
  h.steps().emit_admit_event("portal", long_name, h.now());
  auto events = h.delegate->events_with_key("local_authority.admit");
  ASSERT_EQ(events.size(), 2u);
  // Each unprintable unit becomes one '?': the space becomes one, and the two-byte é collapses to
  // a single '?'.
  EXPECT_EQ(events[0].message, "a?b?.example (negative)");
  EXPECT_EQ(events[0].suppressed, 0u);
  EXPECT_EQ(events[0].at_ms, h.now());
  // A 300-character name is cut to 253 characters before the proof suffix is added.
  EXPECT_EQ(events[1].message, std::string(253, 'x') + " (portal)");
}

TEST(EngineAuthority, DrainingAnswersHeldAnswersAndDropsConfirmations) {
  Bench h;
  uint64_t client = h.ask_denied(kName, 0x6161);
  std::vector<racer::Waiter> none;
  // A confirmation with no waiters pending next to the held client.
  ASSERT_TRUE(h.steps().route_via_local_authority(none, cache::CacheKey{"nas.corp.example", 1, 1, false},
                                                  dns::build_query(0, "nas.corp.example", 1), std::nullopt,
                                                  h.now() + 2'000, false, true, false, h.now()));
  h.take();
  // Turning protection off drains pending forwards: the held client gets its denial and the
  // confirmation is dropped unanswered.
  h.engine->set_protection_enabled(false);
  auto answers = EngineHarness::answers(h.take());
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, client);
  // The held answer is the filter's NXDOMAIN, not a router answer.
  EXPECT_EQ(EngineHarness::rcode(answers[0].bytes), 3);
  EXPECT_TRUE(h.st().plain.pending.empty());
}

}  // namespace
}  // namespace norvale
