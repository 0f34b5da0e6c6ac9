/*
 * Runs LiveUdp against local UDP DNS servers from the test support code. A Fixture gives each
 * transport the sending half of a wake channel and a recording delegate. collect waits on the
 * receiving half and polls until the expected events are in, and wait_idle waits until no worker
 * is in flight, so a later empty poll means nothing more will be reported. The cases cover decoy
 * replies, unusable server texts, round-robin choice and the skip on reopen or rebuild, the worker
 * limit under virtual time, cancellation, a refused port, server text parsing and IPv6.
 */
#include "transport_udp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "dns.h"
#include "support/dns_table.h"
#include "support/recording_delegate.h"
#include "support/udp_dns_server.h"

namespace norvale::transport_udp {
namespace {

using testing::Decoy;
using testing::DnsTable;
using testing::UdpDnsServer;

constexpr uint16_t kA = 1;

// Each test server answers the given name with one fixed IPv4 address.
std::shared_ptr<DnsTable> table_with(std::string_view name) { return testing::table_with_a(name, {192, 0, 2, 7}); }

struct Fixture {
  std::pair<channel::WakeSender, channel::WakeReceiver> wake = channel::open_wake();
  std::shared_ptr<testing::RecordingDelegate> delegate = std::make_shared<testing::RecordingDelegate>();

  std::unique_ptr<LiveUdp> make(std::vector<std::string> servers, uint64_t exchange_ms = kExchangeMs,
                               clock::SharedBootClock clock = {}) {
    CoreConfig cfg;
    cfg.anycast_servers = std::move(servers);
    return std::make_unique<LiveUdp>(cfg, delegate, wake.first, Options{exchange_ms, std::move(clock)});
  }

  // Polls until `n` events arrived (each announced by a wake), at most 10 s.
  std::vector<TransportEvent> collect(LiveUdp& t, size_t n) {
    std::vector<TransportEvent> out;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (out.size() < n && std::chrono::steady_clock::now() < until) {
      // The wake only shortens the wait. The 100 ms timeout keeps the loop polling even if a wake
      // is missed, the 10 s deadline stops a hung test, and poll always gets 0 as the current
      // time.
      wake.second.recv_timeout(100);
      for (auto& e : t.poll(0)) out.push_back(std::move(e));
    }
    return out;
  }
};

void wait_idle(const LiveUdp& t) {
  // At most 10,000 sleeps of 1 ms, about 10 s, before the assertion fails.
  for (int i = 0; i < 10'000 && t.in_flight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(t.in_flight(), 0u);
}

TEST(LiveUdp, AnswersThroughTheServerAndIgnoresDecoys) {
  // A decoy reply with the wrong id or question must be passed over while the real answer is still
  // taken, so each mode expects exactly one answer and one dial.
  for (Decoy decoy : {Decoy::None, Decoy::WrongId, Decoy::WrongQuestion}) {
    Fixture f;
    UdpDnsServer server(table_with("example.com"));
    server.set_decoy(decoy);
    auto t = f.make({server.address()});
    const Bytes query = testing::dns_query(0x1234, "example.com", kA);
    t->send(7, query, 0);
    auto events = f.collect(*t, 1);
    ASSERT_EQ(events.size(), 1u);
    const auto* a = events[0].as_answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 7u);
    EXPECT_TRUE(dns::response_matches_query(a->bytes, query));
    EXPECT_EQ(t->dial_count(), 1u);
    wait_idle(*t);
    // Once the worker is idle, no late or duplicate event may appear.
    EXPECT_TRUE(t->poll(0).empty());
  }
}

TEST(LiveUdp, NoServerFailsEverySendWithTimeout) {
  Fixture f;
  // Neither text is a usable address, so no server is left. The failure is queued during send
  // itself, which is why the wake is already set with a zero wait and no dial is counted.
  auto t = f.make({"not-an-address", ""});
  t->send(1, testing::dns_query(1, "a.example", kA), 0);
  EXPECT_EQ(f.wake.second.recv_timeout(0), channel::RecvStatus::Ready);
  auto events = t->poll(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], TransportEvent::failed(1, TransportErrorClass::Timeout));
  EXPECT_EQ(t->dial_count(), 0u);
}

TEST(LiveUdp, RotatesOverServersAndReopenSkipsOne) {
  Fixture f;
  UdpDnsServer a(table_with("r.example"), "127.0.0.1");
  UdpDnsServer b(table_with("r.example"), "127.0.0.2");
  auto t = f.make({a.address(), "junk", b.address()});
  // The junk text is dropped while parsing, leaving a and b in their given order.
  ASSERT_EQ(t->servers().size(), 2u);
  const Bytes q = testing::dns_query(9, "r.example", kA);
  uint64_t id = 1;
  auto send_and_wait = [&] {
    t->send(id++, q, 0);
    ASSERT_EQ(f.collect(*t, 1).size(), 1u);
  };
  send_and_wait();  // a
  send_and_wait();  // b
  send_and_wait();  // a
  t->reopen(0);     // skips b
  send_and_wait();  // a
  t->rebuild_socket(0);  // skips b
  send_and_wait();  // a
  // Sends went a, b, a, a, a. Reopen and rebuild each moved the rotation past b once, so a counts
  // 4 queries and b counts 1.
  EXPECT_EQ(a.query_count(), 4u);
  EXPECT_EQ(b.query_count(), 1u);
}

TEST(LiveUdp, SixtyFifthConcurrentSendFailsAtOnceAndSlotsComeBack) {
  Fixture f;
  UdpDnsServer server(table_with("slow.example"));
  server.set_silent(true);
  // Virtual time: however slowly the 64 workers start, none runs out of time before the 65th
  // send. A worker looks at the clock at least once per (real) exchange time.
  clock::SimClock clock(1'000);
  auto t = f.make({server.address()}, 300, std::make_shared<clock::SimClock>(clock));
  const Bytes q = testing::dns_query(5, "slow.example", kA);
  // Fills every worker slot, and the silent server keeps each of these exchanges open.
  for (uint64_t id = 1; id <= kMaxWorkers; ++id) t->send(id, q, 0);
  // With every slot busy, send 65 fails at once with Timeout instead of waiting for a slot.
  t->send(65, q, 0);
  auto events = t->poll(0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], TransportEvent::failed(65, TransportErrorClass::Timeout));
  EXPECT_EQ(t->in_flight(), kMaxWorkers);
  // Time passes until every worker has run out of it (some may only now be starting).
  for (int i = 0; i < 10'000 && t->in_flight() != 0; ++i) {
    // Each step moves virtual time by one whole exchange time of 300, and the real sleep gives the
    // workers a chance to see it.
    clock.advance(300);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(t->in_flight(), 0u);
  EXPECT_TRUE(t->poll(0).empty()) << "an exchange that runs out of time reports nothing";
  // The server saw one query per worker and none for the refused 65th send.
  EXPECT_EQ(server.query_count(), kMaxWorkers);
  server.set_silent(false);
  // A freed slot takes the new send, and the server now answers it.
  t->send(66, q, 0);
  auto later = f.collect(*t, 1);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_TRUE(later[0].as_answer());
}

TEST(LiveUdp, CancelledQueryReportsNothingEvenWhenTheAnswerComes) {
  Fixture f;
  UdpDnsServer server(table_with("c.example"));
  server.set_hold(true);
  auto t = f.make({server.address()});
  t->send(3, testing::dns_query(3, "c.example", kA), 0);
  // The hold keeps the server's reply back until release, so the cancel below comes before any
  // answer.
  ASSERT_TRUE(server.wait_for_queries(1, 10'000));
  t->cancel(3, 0);
  t->cancel(99, 0);  // unknown ids are ignored
  server.release();
  // Waiting for the worker to finish makes the empty poll meaningful: by then the released answer
  // has come back and been dropped.
  wait_idle(*t);
  EXPECT_TRUE(t->poll(0).empty());
}

TEST(LiveUdp, RefusedPortFailsWithTimeoutClass) {
  Fixture f;
  uint16_t closed_port;
  {
    // A server is bound only to learn a free local port, and it is destroyed at the end of the
    // block, so nothing listens there afterwards.
    UdpDnsServer gone(table_with("x.example"));
    closed_port = gone.port();
  }
  auto t = f.make({"127.0.0.1:" + std::to_string(closed_port)});
  t->send(4, testing::dns_query(4, "x.example", kA), 0);
  auto events = f.collect(*t, 1);
  ASSERT_EQ(events.size(), 1u);
  // A refused port is reported with the Timeout class, not a class of its own.
  EXPECT_EQ(events[0], TransportEvent::failed(4, TransportErrorClass::Timeout));
}

TEST(LiveUdp, ServerTextsTakePortFiftyThreeUnlessGiven) {
  // A missing port becomes 53, brackets mark an IPv6 address with or without a port, surrounding
  // blanks are trimmed, and a host name yields no server.
  auto got = collect_udp_servers({"[::1]", "[::1]:5300", " 127.0.0.9 ", "name"});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(netaddr::to_string(got[0]), "[::1]:53");
  EXPECT_EQ(netaddr::to_string(got[1]), "[::1]:5300");
  EXPECT_EQ(netaddr::to_string(got[2]), "127.0.0.9:53");
}

TEST(LiveUdp, IPv6ServerAnswers) {
  Fixture f;
  UdpDnsServer server(table_with("six.example"), "::1");
  auto t = f.make({server.address()});
  t->send(8, testing::dns_query(8, "six.example", kA), 0);
  auto events = f.collect(*t, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].as_answer());
}

}  // namespace
}  // namespace norvale::transport_udp
