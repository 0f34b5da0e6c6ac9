/*
 * Drives the core's public API end to end and through a virtual clock. LiveFixture runs real
 * transports against a loopback UDP DNS server, while ScriptedFixture builds the core through
 * make_core with scripted DoQ, DoH and UDP transports whose replies tests set per query. Tests
 * reach inside through CoreAccess to read engine counters, wake the driver or set flags under the
 * core's lock. Along this path they check answers written to the tunnel and returned by resolve,
 * the driver's wake-and-tick rules, faults that poison the lock, the plain-forward limit, the
 * shutdown order and what the core reports at creation.
 */
#include "api.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <stdexcept>
#include <thread>

#include "dns.h"
#include "support/dns_table.h"
#include "support/engine_harness.h"
#include "support/eventually.h"
#include "support/recording_delegate.h"
#include "support/scripted_transport.h"
#include "support/tunnel_packet.h"
#include "support/udp_dns_server.h"

namespace norvale::api {
namespace {

using namespace std::chrono_literals;
using testing::DnsTable;
using testing::endpoint;
using testing::eventually;
using testing::RecordingDelegate;
using testing::UdpDnsServer;

constexpr uint16_t kA = 1;
constexpr uint16_t kAaaa = 28;

// Polls until at least n packets were written or eventually() gives up, then returns whatever was
// recorded, so callers check the size themselves.
std::vector<Bytes> wait_packets(const RecordingDelegate& d, size_t n) {
  eventually([&] { return d.packets().size() >= n; });
  return d.packets();
}

// The tunnel-side DNS addresses; replies must come back from these with source port 53.
const testing::Endpoint kDns4 = endpoint("10.255.255.254", 53);
const testing::Endpoint kDns6 = endpoint("fd00::ff:fe", 53);

Bytes query_packet(std::string_view name, uint16_t txid, uint16_t sport = 40000, uint16_t qtype = kA) {
  return testing::udp_packet(endpoint("10.0.0.2", sport), kDns4, testing::dns_query(txid, name, qtype));
}

// Reads an engine counter under the core's lock.
uint64_t counter(Core& core, std::string_view name) {
  return CoreAccess::with_inner(core, [&](Inner& inner) { return inner.engine.counter(name); });
}

// ---- End to end: the tunnel, the engine, plain UDP to a loopback resolver ----------------

struct LiveFixture {
  std::shared_ptr<DnsTable> table = std::make_shared<DnsTable>();
  UdpDnsServer server{table};
  std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
  // Declared after the table, server and delegate because make() adds the table entries and needs
  // the server's address.
  Core core = make();

  Core make() {
    table->add("e2e.example", kA, testing::dns_reply_a("e2e.example", {192, 0, 2, 10}));
    table->add("e2e.example", kAaaa, testing::dns_reply_aaaa("e2e.example", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0,
                                                                             0, 0, 0, 0, 0, 0, 0, 0x10}));
    CoreConfig config;
    // Both the anycast servers and the public resolvers point at the loopback server, and the
    // plain constructor is used, so no scripted transport is involved.
    config.anycast_servers = {server.address()};
    CoreSettings settings;
    settings.public_resolvers = {server.address()};
    // No hooks are passed, so the core builds its own transports.
    return Core(std::move(config), delegate, std::move(settings));
  }
  ~LiveFixture() { core.shutdown(); }
};

TEST(CoreEndToEnd, TunnelQueriesAreAnsweredOverPlainUdpAndNotCached) {
  LiveFixture f;
  struct Case {
    testing::Endpoint client, dns;
    uint16_t qtype;
  };
  const Case cases[] = {{endpoint("10.0.0.2", 40001), kDns4, kA}, {endpoint("fd00::2", 40002), kDns6, kAaaa}};
  uint16_t txid = 0x5100;
  for (const auto& c : cases) {
    // The second round asks the same question again, which shows whether the first answer was
    // cached.
    for (int round = 0; round < 2; ++round) {
      const Bytes query = testing::dns_query(++txid, "e2e.example", c.qtype);
      const size_t packets_before = f.delegate->packets().size();
      const size_t upstream_before = f.server.query_count();
      f.core.submit_packet(testing::udp_packet(c.client, c.dns, query));
      auto packets = wait_packets(*f.delegate, packets_before + 1);
      ASSERT_EQ(packets.size(), packets_before + 1);
      auto reply = testing::read_udp_packet(packets.back());
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->src.addr, c.dns.addr);
      EXPECT_EQ(reply->src.port, 53);
      EXPECT_EQ(reply->dst.addr, c.client.addr);
      EXPECT_EQ(reply->dst.port, c.client.port);
      // The reply uses the client's address family.
      EXPECT_EQ(reply->src.v6, c.client.v6);
      EXPECT_EQ(reply->ttl, 64);
      EXPECT_TRUE(reply->ip_checksum_ok);
      EXPECT_TRUE(reply->udp_checksum_ok);
      EXPECT_TRUE(dns::response_matches_query(reply->payload, query));
      if (c.qtype == kA) {
        EXPECT_EQ(dns::first_a_record(reply->payload), (std::array<uint8_t, 4>{192, 0, 2, 10}));
      } else {
        EXPECT_TRUE(dns::first_aaaa_record(reply->payload));
      }
      // Each round reaches the resolver: a plain UDP answer is never cached.
      EXPECT_EQ(f.server.query_count(), upstream_before + 1) << "round " << round;
    }
  }
  // 2 address families times 2 rounds.
  EXPECT_EQ(counter(f.core, "answered.udp"), 4u);
}

TEST(CoreEndToEnd, SameQuestionDuringARaceJoinsIt) {
  LiveFixture f;
  // The server holds queries it receives, so the second identical question arrives while the first
  // is still unanswered.
  f.server.set_hold(true);
  const Bytes q1 = testing::dns_query(0x1111, "e2e.example", kA);
  const Bytes q2 = testing::dns_query(0x2222, "e2e.example", kA);
  f.core.submit_packet(testing::udp_packet(endpoint("10.0.0.2", 41001), kDns4, q1));
  // Makes sure the first query reached the server before the second is submitted.
  ASSERT_TRUE(f.server.wait_for_queries(1, 10'000));
  f.core.submit_packet(testing::udp_packet(endpoint("10.0.0.3", 41002), kDns4, q2));
  f.server.release();
  auto packets = wait_packets(*f.delegate, 2);
  ASSERT_EQ(packets.size(), 2u);
  // Only one upstream query for both clients; the second joined the first.
  EXPECT_EQ(f.server.query_count(), 1u);
  EXPECT_EQ(counter(f.core, "coalesced"), 1u);
  for (const auto& p : packets) {
    auto reply = testing::read_udp_packet(p);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(dns::response_matches_query(reply->payload, reply->dst.port == 41001 ? q1 : q2));
    EXPECT_EQ(reply->dst.addr[3], reply->dst.port == 41001 ? 2 : 3);
  }
}

// ---- A core over scripted transports and a virtual clock ---------------------------------

struct ScriptedFixture {
  // The virtual clock starts at 1,000,000.
  clock::SimClock clock{1'000'000};
  std::shared_ptr<RecordingDelegate> delegate;
  testing::ScriptedSet scripts;
  Core core;

  // Timing and plain_clock go to the plain forwarder's hooks; by default plain_clock is left
  // empty.
  explicit ScriptedFixture(plain_forward::Timing timing = {}, clock::SharedBootClock plain_clock = {},
                           std::shared_ptr<RecordingDelegate> host = std::make_shared<RecordingDelegate>())
      : delegate(std::move(host)), core(make(timing, std::move(plain_clock))) {}
  // Same fixture with a custom host, such as a FaultyTunnel.
  explicit ScriptedFixture(std::shared_ptr<RecordingDelegate> host) : ScriptedFixture({}, {}, std::move(host)) {}

  Core make(plain_forward::Timing timing, clock::SharedBootClock plain_clock) {
    CoreHooks hooks;
    hooks.clock = std::make_shared<clock::SimClock>(clock);
    scripts.install(hooks);
    hooks.plain_timing = timing;
    hooks.plain_clock = std::move(plain_clock);
    // A default CoreConfig has no device id, so the core has no identity service.
    return make_core(CoreConfig{}, delegate, CoreSettings{}, std::move(hooks));
  }

  // Every script answers each query it is sent with an A record.
  void answer_everything() {
    for (auto* s : {scripts.doq.get(), scripts.doh.get(), scripts.udp.get()}) {
      s->set_on_send([](testing::Script& script, const testing::SentQuery& q) {
        // The reply carries the question's name (or "x" if none parses) and the query's id, read
        // big-endian from its first two bytes: bytes 0x01 0x02 give 0x0102.
        auto name = testing::dns_question(q.query);
        Bytes reply = testing::dns_with_id(testing::dns_reply_a(name ? name->first : "x", {192, 0, 2, 1}),
                                           static_cast<uint16_t>(q.query[0] << 8 | q.query[1]));
        script.answer(q.id, std::move(reply));
      });
    }
  }

  ~ScriptedFixture() { core.shutdown(); }
};

// A host whose write_packet breaks its contract: the first `faults` calls throw `fault()`.
class FaultyTunnel : public RecordingDelegate {
 public:
  // left_ counts the faults still to throw; calls_ counts every call, faulting or not.
  FaultyTunnel(int faults, std::function<void()> fault) : left_(faults), fault_(std::move(fault)) {}
  void write_packet(const Bytes& packet) override {
    ++calls_;
    // fetch_sub returns the value before the decrement, so with faults = 1 the first call sees 1
    // and faults, the second sees 0 and passes; a faulting call never reaches the recording below.
    if (left_.fetch_sub(1) > 0) fault_();
    RecordingDelegate::write_packet(packet);
  }
  int calls() const { return calls_.load(); }

 private:
  std::atomic<int> left_;
  std::atomic<int> calls_{0};
  std::function<void()> fault_;
};

void throw_tunnel_error() { throw std::runtime_error("tunnel write failed"); }

TEST(CoreFaults, AFaultingHostCallThrowsInternalFaultAndLaterCallsRefuse) {
  struct Row {
    const char* name;
    std::function<void()> fault;
    std::string text;
  };
  const Row rows[] = {{"a standard exception keeps its text", throw_tunnel_error, "tunnel write failed"},
                      {"anything else", [] { throw 7; }, "unknown internal fault"}};
  // A TCP packet to port 853 of the tunnel's DNS address; its reset is written during
  // submit_packet.
  const Bytes reset_me = testing::tcp_packet(endpoint("10.0.0.2", 50000), endpoint("10.255.255.254", 853));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh core per row, since the fault poisons the lock for good.
    ScriptedFixture f(std::make_shared<FaultyTunnel>(1, row.fault));
    // The TCP reset is written during the call, so the callback's fault ends the call.
    try {
      f.core.submit_packet(reset_me);
      ADD_FAILURE() << "no fault";
    } catch (const InternalFault& e) {
      EXPECT_EQ(std::string(e.what()), row.text);
    }
    // The lock was left mid-call: every call that takes it refuses from now on.
    for (const auto& call : std::vector<std::function<void()>>{
             [&] { f.core.submit_packet(reset_me); }, [&] { f.core.on_wake(WakeSource::Push); },
             [&] { (void)f.core.resolve(testing::dns_query(1, "after.example", kA)); }}) {
      try {
        call();
        ADD_FAILURE() << "the poisoned lock was taken";
      } catch (const InternalFault& e) {
        EXPECT_EQ(std::string(e.what()), "core lock poisoned by an earlier fault");
      }
    }
    // The only write faulted before it was recorded.
    EXPECT_EQ(f.delegate->packets().size(), 0u);
    // These queries take no lock, so they still answer; is_healthy stays true.
    EXPECT_TRUE(f.core.is_healthy());
    EXPECT_FALSE(f.core.is_shut_down());
    // Shutdown marks the core shut down even though it throws.
    EXPECT_THROW(f.core.shutdown(), InternalFault) << "the driver is stopped, the engine's lock refused";
    EXPECT_TRUE(f.core.is_shut_down());
  }
}

// The reply reaches the tunnel from the driver's tick rather than from submit_packet, so here the
// fault is met on the driver's thread.
TEST(CoreDriver, AFaultingTickEndsThatTickOnly) {
  auto host = std::make_shared<FaultyTunnel>(1, throw_tunnel_error);
  ScriptedFixture f(host);
  f.answer_everything();
  // The answer arrives through the driver's tick, whose dispatch meets the faulting callback.
  f.core.submit_packet(query_packet("first.example", 0x0101, 40001));
  // The single faulting write has happened and recorded nothing.
  ASSERT_TRUE(eventually([&] { return host->calls() == 1; }));
  EXPECT_TRUE(f.delegate->packets().empty());

  // The driver goes on, and host calls were not refused: later queries are answered.
  f.core.submit_packet(query_packet("second.example", 0x0202, 40002));
  auto packets = wait_packets(*f.delegate, 1);
  ASSERT_EQ(packets.size(), 1u);
  auto reply = testing::read_udp_packet(packets[0]);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dst.port, 40002);
  EXPECT_TRUE(dns::response_matches_query(reply->payload, testing::dns_query(0x0202, "second.example", kA)));
  // A resolve is answered too; resolves never write to the tunnel.
  auto answer = f.core.resolve(testing::dns_query(0x0303, "third.example", kA)).wait_for(10'000);
  ASSERT_TRUE(answer);
  EXPECT_EQ(dns::first_a_record(*answer), (std::array<uint8_t, 4>{192, 0, 2, 1}));
}

TEST(CoreDriver, TenWakesMakeOneTickAndOnlyTheWakingCallsTick) {
  ScriptedFixture f;
  // With no timer the driver only ticks on wakes, so tick counts below measure wakes alone.
  ASSERT_FALSE(CoreAccess::with_inner(f.core, [&](Inner& inner) { return inner.engine.next_deadline_ms(f.clock.now_ms()); }))
      << "an idle engine has no timer, so the driver waits for wakes";
  EXPECT_EQ(f.core.driver_tick_count(), 0u);
  CoreAccess::with_inner(f.core, [&](Inner&) {
    // All ten wakes are sent while the lock is held, before the driver can tick.
    for (int i = 0; i < 10; ++i) CoreAccess::wake(f.core);
    // Queries that take no lock answer while the lock is held.
    EXPECT_TRUE(f.core.is_healthy());
    EXPECT_FALSE(f.core.is_shut_down());
    EXPECT_EQ(f.core.driver_tick_count(), 0u);
  });
  ASSERT_TRUE(eventually([&] { return f.core.driver_tick_count() >= 1; }));
  // Gives any extra tick time to show: the ten wakes made exactly one.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.core.driver_tick_count(), 1u);

  f.core.on_sleep();  // no wake
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.core.driver_tick_count(), 1u);

  // DnsOnly is the mode already set, yet the call still wakes the driver.
  f.core.set_mode(CoreMode::DnsOnly);  // unchanged mode, still a wake
  EXPECT_TRUE(eventually([&] { return f.core.driver_tick_count() == 2; }));
  f.core.set_warning_ca_trusted(true);
  EXPECT_TRUE(eventually([&] { return f.core.driver_tick_count() == 3; }));
}

TEST(CoreDriver, EveryEngineCallButSleepWakesTheDriver) {
  ScriptedFixture f;
  struct Row {
    const char* call;
    bool wakes;
    std::function<void(Core&)> run;
  };
  const Row rows[] = {
      {"on_sleep", false, [](Core& c) { c.on_sleep(); }},
      {"detach_tun", false, [](Core& c) { c.detach_tun(); }},
      {"submit_packet, ready reply", true,
       [](Core& c) { c.submit_packet(testing::tcp_packet(endpoint("10.0.0.2", 50000), endpoint("10.255.255.254", 853))); }},
      {"submit_packet, dropped", true, [](Core& c) { c.submit_packet(Bytes{0x45, 0}); }},
      {"set_warning_ca_trusted", true, [](Core& c) { c.set_warning_ca_trusted(true); }},
      {"on_tls_advisory", true, [](Core& c) { c.on_tls_advisory(false); }},
      {"note_portal_host", true, [](Core& c) { c.note_portal_host("portal.example"); }},
      {"set_protection_enabled", true, [](Core& c) { c.set_protection_enabled(true); }},
      {"on_wake", true, [](Core& c) { c.on_wake(WakeSource::Push); }},
      {"on_path_update", true, [](Core& c) { c.on_path_update(PathSnapshot{}); }},
  };
  for (const auto& row : rows) {
    const uint64_t before = f.core.driver_tick_count();
    row.run(f.core);
    if (row.wakes) {
      EXPECT_TRUE(eventually([&] { return f.core.driver_tick_count() > before; })) << row.call;
    } else {
      // No wake expected: waits long enough for an unwanted tick to show.
      std::this_thread::sleep_for(100ms);
      EXPECT_EQ(f.core.driver_tick_count(), before) << row.call;
    }
    // With no timer armed, only a wake can have made the driver tick.
    ASSERT_FALSE(CoreAccess::with_inner(f.core, [&](Inner& inner) { return inner.engine.next_deadline_ms(f.clock.now_ms()); }))
        << row.call;
  }
  // Only the TCP reset row writes a packet.
  EXPECT_EQ(f.delegate->packets().size(), 1u) << "the reset is written during the call";
}

TEST(CoreDriver, WaitsUntilTheNextTimerForAtMostAMinute) {
  const uint64_t now = 5'000'000;
  struct Row {
    std::optional<uint64_t> due;
    uint64_t wait;
  };
  // No timer waits the 60,000 ms cap; a later timer waits its distance, capped (now + 120,000
  // gives 60,000); a timer at or before now, even 0, waits 1 ms, never 0.
  const Row rows[] = {{std::nullopt, 60'000}, {now + 30'000, 30'000}, {now + 120'000, 60'000},
                      {now + 60'000, 60'000}, {now + 1, 1},           {now, 1},
                      {now - 10, 1},          {0, 1}};
  for (const auto& r : rows) {
    EXPECT_EQ(driver_wait_ms(r.due, now), r.wait) << (r.due ? std::to_string(*r.due) : "none");
  }
}

TEST(CoreDriver, SixtyFifthPlainForwardIsRefusedAndCounted) {
  // The workers run on virtual time: none may run out of it while the 65 queries go in,
  // however slowly their threads start.
  clock::SimClock worker_clock(1'000);
  // The plain forwarder's workers get their own virtual clock, separate from the fixture's clock.
  ScriptedFixture f(plain_forward::Timing{1'500, 100}, std::make_shared<clock::SimClock>(worker_clock));
  UdpDnsServer silent(std::make_shared<DnsTable>());
  silent.set_silent(true);
  PathSnapshot path;
  path.network_id = "net";
  path.satisfied = true;
  // The network's DNS server never answers, so every forward stays in flight until its worker runs
  // out of time.
  path.dns_servers = {silent.address()};
  f.core.on_path_update(path);
  auto in_flight = [&] { return CoreAccess::with_inner(f.core, [](Inner& inner) { return inner.plain.in_flight(); }); };
  // The ".local" names go to the plain forwarder, one per query; 64 stay in flight and the
  // sixty-fifth is refused and counted.
  for (int i = 1; i <= 65; ++i) {
    f.core.submit_packet(query_packet("host" + std::to_string(i) + ".local", static_cast<uint16_t>(i),
                                      static_cast<uint16_t>(42000 + i)));
  }
  EXPECT_EQ(counter(f.core, "local_forward"), 65u);
  EXPECT_EQ(counter(f.core, "plain_forward_rejected"), 1u);
  EXPECT_EQ(in_flight(), 64u);
  // Time passes until every worker has run out of it.
  ASSERT_TRUE(eventually([&] {
    // Each poll moves the workers' clock 1,500 ahead until all of them have ended.
    worker_clock.advance(1'500);
    return in_flight() == 0;
  }));
  // Once the workers have drained, a new forward is accepted and the refusal count stays 1.
  f.core.submit_packet(query_packet("again.local", 66, 42100));
  EXPECT_EQ(counter(f.core, "plain_forward_rejected"), 1u);
  EXPECT_EQ(in_flight(), 1u);
}

TEST(CoreShutdown, PersistsFailsPendingAndRunsOnce) {
  ScriptedFixture f;
  f.answer_everything();
  f.core.submit_packet(query_packet("first.example", 0x0001));
  // The first query is answered, showing the scripts work.
  ASSERT_EQ(wait_packets(*f.delegate, 1).size(), 1u);
  // From here the scripts stay silent, so the next tunnel query and the resolve stay pending.
  for (auto* s : {f.scripts.doq.get(), f.scripts.doh.get(), f.scripts.udp.get()}) s->set_on_send(nullptr);

  f.core.submit_packet(query_packet("pending.example", 0x0002, 40002));
  PendingAnswer pending = f.core.resolve(testing::dns_query(0x0003, "resolve.example", kA));
  EXPECT_EQ(f.delegate->packets().size(), 1u);

  f.core.shutdown();
  EXPECT_TRUE(f.core.is_shut_down());
  auto persisted = f.delegate->persisted();
  ASSERT_FALSE(persisted.empty());
  // The first persisted key begins with "p95.".
  EXPECT_EQ(persisted[0].first.rfind("p95.", 0), 0u);
  auto packets = f.delegate->packets();
  ASSERT_EQ(packets.size(), 2u);
  auto reply = testing::read_udp_packet(packets[1]);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->dst.port, 40002);
  // The response code, the low four bits of byte 3, is 2 (SERVFAIL) for the query still pending in
  // the tunnel.
  EXPECT_EQ(reply->payload[3] & 0x0F, 2) << "SERVFAIL";
  auto answer = pending.wait_for(10'000);
  ASSERT_TRUE(answer);
  // The pending resolve is failed the same way.
  EXPECT_EQ((*answer)[3] & 0x0F, 2);
  const auto events = f.delegate->events().size();

  // Everything after shutdown does nothing; a resolve is SERVFAIL at once.
  f.core.shutdown();
  f.core.submit_packet(query_packet("late.example", 0x0004));
  f.core.on_path_update(PathSnapshot{});
  f.core.set_protection_enabled(false);
  f.core.on_wake(WakeSource::ScreenOn);
  f.core.note_portal_host("portal.example");
  f.core.detach_tun();
  const Bytes late = testing::dns_query(0x0005, "late.example", kA);
  // wait_for(0): the SERVFAIL for a resolve after shutdown is already there when resolve returns.
  auto late_answer = f.core.resolve(late).wait_for(0);
  ASSERT_TRUE(late_answer);
  EXPECT_EQ(*late_answer, dns::synth_servfail(late));
  EXPECT_EQ(f.delegate->persisted().size(), persisted.size());
  EXPECT_EQ(f.delegate->packets().size(), 2u);
  EXPECT_EQ(f.delegate->events().size(), events);
  EXPECT_EQ(counter(f.core, "sinkholed_non_dns_dropped"), 0u);
}

TEST(CoreResolve, CacheHitIsAnsweredDuringTheCall) {
  ScriptedFixture f;
  f.answer_everything();
  const Bytes q1 = testing::dns_query(0x0101, "cached.example", kA);
  // The first resolve goes through the scripts and fills the cache.
  auto first = f.core.resolve(q1).wait_for(10'000);
  ASSERT_TRUE(first);
  EXPECT_TRUE(dns::response_matches_query(*first, q1));
  const Bytes q2 = testing::dns_query(0x0202, "cached.example", kA);
  // Same name under another id: answered from the cache with q2's id.
  auto second = f.core.resolve(q2).wait_for(0);
  ASSERT_TRUE(second) << "a fresh cache hit completes before resolve returns";
  EXPECT_TRUE(dns::response_matches_query(*second, q2));
  EXPECT_TRUE(f.delegate->packets().empty()) << "resolves never reach the tunnel";
}

TEST(CoreResolve, AResolveOvertakenByShutdownIsStillAnswered) {
  ScriptedFixture f;
  const Bytes query = testing::dns_query(0x0404, "overtaken.example", kA);
  std::optional<PendingAnswer> pending;
  std::thread caller;
  // Holds the core's lock so the caller thread blocks inside resolve.
  CoreAccess::with_inner(f.core, [&](Inner&) {
    // The caller passes the shut-down check and waits for the lock...
    caller = std::thread([&] { pending.emplace(f.core.resolve(query)); });
    std::this_thread::sleep_for(100ms);
    // ...which it gets only once the core is shut down and its driver has ended.
    CoreAccess::flags(f.core).shut_down.store(true);
  });
  // The caller can only take the lock once with_inner has returned.
  caller.join();
  CoreAccess::wake(f.core);  // lets the driver see the flag
  auto answer = pending->wait_for(10'000);
  ASSERT_TRUE(answer) << "nothing would ever answer a query started after shutdown";
  EXPECT_EQ(*answer, dns::synth_servfail(query));
}

TEST(CoreDispatch, AnswerForAWaiterNeverReachesTheTunnel) {
  ScriptedFixture f;
  auto slot = std::make_shared<ReplySlot>();
  const Bytes query = testing::dns_query(9, "w.example", kA);
  CoreAccess::with_inner(f.core, [&](Inner& inner) {
    auto c = packet::classify(query_packet("w.example", 9));
    // Registers id 77 both as a tunnel flow and as a resolve waiter; dispatch must send the answer
    // to the waiter only.
    inner.flows.register_flow(77, std::get<packet::Query>(c).flow);
    inner.resolve_waiters.insert_or_assign(77, ReplySender(slot));
    std::vector<EngineOut> outs;
    outs.push_back(EngineOut{EngineOut::Answer{77, dns::synth_servfail(query)}});
    inner.dispatch(std::move(outs));
  });
  EXPECT_TRUE(slot->answer);
  EXPECT_TRUE(f.delegate->packets().empty());
}

// An answer of exactly `size` bytes to the query: one TXT record padded to fit.
Bytes answer_of_size(const Bytes& query, size_t size) {
  // The header's 12 bytes, the encoded name, then 4 bytes of type and class; "big.example" encodes
  // to 13 bytes, giving 29.
  auto question_end = 12 + testing::wire_name("big.example").size() + 4;
  Bytes reply(query.begin(), query.begin() + static_cast<long>(question_end));
  // Flags 0x8180: a response with recursion desired and available.
  reply[2] = 0x81;
  reply[3] = 0x80;
  reply[7] = 1;  // ANCOUNT
  // The record's fixed part (name pointer, type, class, TTL, length) takes 12 bytes; for size
  // 65,487, rdlen = 65,487 − 29 − 12 = 65,446.
  const size_t rdlen = size - question_end - 12;
  // Name pointer to offset 12 (the question's name), type 16 (TXT), class 1, TTL 60, then rdlen
  // big-endian.
  const uint8_t rr[] = {0xC0, 0x0C, 0, 16, 0, 1, 0, 0, 0, 60, static_cast<uint8_t>(rdlen >> 8),
                        static_cast<uint8_t>(rdlen)};
  reply.insert(reply.end(), std::begin(rr), std::end(rr));
  // Pads the record data with 'x' to exactly `size` bytes.
  reply.resize(size, 'x');
  return reply;
}

TEST(CoreDispatch, AnAnswerTooLargeForItsTunnelPacketGoesBackTruncated) {
  struct Case {
    testing::Endpoint client, dns;
    size_t size;
    bool fits;
  };
  // IPv6 leaves 65,487 bytes for the DNS message, IPv4 65,507.
  const Case cases[] = {{endpoint("fd00::2", 40001), kDns6, 65'487, true},
                        {endpoint("fd00::2", 40002), kDns6, 65'488, false},
                        {endpoint("fd00::2", 40003), kDns6, 65'507, false},
                        {endpoint("10.0.0.2", 40004), kDns4, 65'507, true},
                        {endpoint("10.0.0.2", 40005), kDns4, 65'535, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    ScriptedFixture f;
    // Only the DoQ script answers; its answer has the size of the case.
    f.scripts.doq->set_on_send([&](testing::Script& script, const testing::SentQuery& q) {
      script.answer(q.id, answer_of_size(q.query, c.size));
    });
    const Bytes query = testing::dns_query(0x7777, "big.example", 16);
    f.core.submit_packet(testing::udp_packet(c.client, c.dns, query));
    auto packets = wait_packets(*f.delegate, 1);
    ASSERT_EQ(packets.size(), 1u) << "every client query gets exactly one reply";
    auto reply = testing::read_udp_packet(packets[0]);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->udp_checksum_ok);
    EXPECT_TRUE(dns::response_matches_query(reply->payload, query));
    EXPECT_EQ((reply->payload[2] & 0x02) != 0, !c.fits) << "TC";
    // A truncated reply is the query itself, same size, with the TC bit (0x02 of byte 2) set.
    EXPECT_EQ(reply->payload.size(), c.fits ? c.size : query.size());
    EXPECT_EQ(counter(f.core, "tun_reply_truncated"), c.fits ? 0u : 1u);
  }
}

TEST(CoreSubmit, ReadyRepliesNonDnsAndGarbage) {
  ScriptedFixture f;
  // A TCP connection attempt to the tunnel's DNS-over-TLS port is reset during the call.
  f.core.submit_packet(testing::tcp_packet(endpoint("10.0.0.2", 50000), endpoint("10.255.255.254", 853)));
  // The reset is written during the call, before submit_packet returns.
  ASSERT_EQ(f.delegate->packets().size(), 1u);
  // Byte 9 of the IPv4 header is the protocol; 6 is TCP.
  EXPECT_EQ(f.delegate->packets()[0][9], 6) << "a TCP segment";

  // Other traffic to a public resolver address is counted once per packet and dropped.
  const Bytes ping_like = testing::udp_packet(endpoint("10.0.0.2", 50000), endpoint("8.8.8.8", 443), Bytes{1, 2, 3});
  f.core.submit_packet(ping_like);
  f.core.submit_packet(ping_like);
  EXPECT_EQ(counter(f.core, "sinkholed_non_dns_dropped"), 2u);

  // Hostile bytes are classified and dropped, never answered, never fatal.
  std::mt19937 rng(12345);
  const Bytes good = query_packet("g.example", 1);
  for (int i = 0; i < 3000; ++i) {
    Bytes p = good;
    // Every third packet is cut to a random length, then up to four random bits are flipped; every
    // fifth is replaced by up to 119 random bytes.
    if (i % 3 == 0) p.resize(rng() % (p.size() + 1));
    for (int k = 0; k < 4 && !p.empty(); ++k) p[rng() % p.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    if (i % 5 == 0) {
      p.assign(rng() % 120, 0);
      for (auto& b : p) b = static_cast<uint8_t>(rng());
    }
    // Empty results are skipped here; the empty packet is submitted once on its own below.
    if (!p.empty()) f.core.submit_packet(p);
  }
  f.core.submit_packet({});
  EXPECT_FALSE(f.core.is_shut_down());
  EXPECT_TRUE(f.core.is_healthy());
}

TEST(CoreCreation, EncryptedPairThenUdpAndNoIdentityService) {
  auto delegate = std::make_shared<RecordingDelegate>();
  CoreConfig config;
  // Without a device id no identity service is made, so this path is never read.
  config.persist_dir = "/nonexistent";  // without a device id there is no identity service to use it
  Core core(config, delegate);
  const auto kinds = CoreAccess::with_inner(core, [](Inner& inner) {
    std::vector<TransportKind> k;
    for (const auto& t : EngineInspector::state(inner.engine).transports) k.push_back(t->kind());
    return k;
  });
  // The encrypted pair comes first, UDP last.
  EXPECT_EQ(kinds, (std::vector<TransportKind>{TransportKind::Doq, TransportKind::Doh, TransportKind::Udp}));
  // Without pinned roots neither encrypted transport can be configured; each says so once.
  EXPECT_EQ(delegate->events_with_key("transport.tls_config_unavailable").size(), 2u);
  // The fixed answers of a core without a service.
  EXPECT_EQ(core.identity_tick({"192.0.2.1"}), 3u);
  EXPECT_FALSE(core.identity_adopt(Bytes{1, 2}, "ab", 5));
  EXPECT_EQ(core.identity_status(), IdentityStatus{});
  core.identity_note_server_rejected();
  core.shutdown();
  // A second shutdown returns without effect.
  core.shutdown();
}

TEST(CoreCreation, UnusableResolverTextsAreReportedOnceByName) {
  struct Case {
    std::vector<std::string> servers;
    std::optional<std::string> listed;  // the event's list of names, or no event
  };
  std::vector<std::string> many;
  for (int i = 0; i < 10; ++i) many.push_back("bad" + std::to_string(i));
  const Case cases[] = {
      {{"127.0.0.1:853", "resolver.example", "", "1.2.3.4:99999", " [::1] ", "2001:db8::1"},
       "\"resolver.example\", \"\", \"1.2.3.4:99999\""},
      {{"127.0.0.1", "[::1]:8853"}, std::nullopt},
      {{}, std::nullopt},
      {{"bad\nline"}, "\"bad?line\""},
      {many, "\"bad0\", \"bad1\", \"bad2\", \"bad3\", \"bad4\", \"bad5\", \"bad6\", \"bad7\" and 2 more"},
  };
  for (const auto& c : cases) {
    auto delegate = std::make_shared<RecordingDelegate>();
    CoreHooks hooks;
    hooks.encrypted = [](const CoreConfig&, SharedDelegate, channel::WakeSender) {
      return std::vector<std::unique_ptr<Transport>>{};
    };
    CoreConfig config;
    config.anycast_servers = c.servers;
    Core core = make_core(std::move(config), delegate, CoreSettings{}, std::move(hooks));
    core.shutdown();
    auto events = delegate->events_with_key("transport.resolver_unusable");
    if (!c.listed) {
      EXPECT_TRUE(events.empty()) << events.front().message;
      continue;
    }
    ASSERT_EQ(events.size(), 1u) << *c.listed;
    EXPECT_EQ(events[0].message,
              "resolver addresses unusable, ignored (each must be an IP address with an optional port): " + *c.listed);
  }
}

TEST(CoreCreation, UdpComesLastEvenAloneAndPersistedValuesAreReadBeforeTheCoreRuns) {
  auto table = std::make_shared<DnsTable>();
  table->add("alone.example", kA, testing::dns_reply_a("alone.example", {192, 0, 2, 20}));
  UdpDnsServer server(table);
  auto delegate = std::make_shared<RecordingDelegate>();
  CoreHooks hooks;
  // No encrypted transports are built, so UDP is the only one.
  hooks.encrypted = [](const CoreConfig&, SharedDelegate, channel::WakeSender) {
    return std::vector<std::unique_ptr<Transport>>{};
  };
  CoreConfig config;
  config.anycast_servers = {server.address()};
  CoreSettings settings;
  settings.public_resolvers = {server.address()};
  Core core = make_core(std::move(config), delegate, std::move(settings), std::move(hooks));

  // The core read these persisted keys at creation; sorted because their order is not checked.
  auto loads = delegate->load_calls();
  std::sort(loads.begin(), loads.end());
  EXPECT_EQ(loads, (std::vector<std::string>{"ladder.throttle", "p95.doh", "p95.doq", "policy.local_authority"}));
  const auto kinds = CoreAccess::with_inner(core, [](Inner& inner) {
    std::vector<TransportKind> k;
    for (const auto& t : EngineInspector::state(inner.engine).transports) k.push_back(t->kind());
    return k;
  });
  EXPECT_EQ(kinds, std::vector<TransportKind>{TransportKind::Udp});

  core.submit_packet(query_packet("alone.example", 0x0A0A));
  auto packets = wait_packets(*delegate, 1);
  ASSERT_EQ(packets.size(), 1u);
  auto reply = testing::read_udp_packet(packets[0]);
  ASSERT_TRUE(reply);
  EXPECT_EQ(dns::first_a_record(reply->payload), (std::array<uint8_t, 4>{192, 0, 2, 20}));
  core.shutdown();
}

}  // namespace
}  // namespace norvale::api
