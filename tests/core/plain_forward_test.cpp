/*
 * Tests the UDP forwarding worker `exchange` and the worker `Pool` against local UDP DNS servers.
 * `exchange` asks the listed resolvers one after another, each only after a stagger, and returns
 * the first acceptable reply together with its source address. `id_only` relaxes which replies
 * count as acceptable. `Pool` runs such exchanges on workers, bounded by `kMaxWorkers`. For each
 * answered forward it sends a `PlainResult` on one channel and then a signal on the wake channel.
 * The pool tests drive their workers with a `SimClock` that the test advances itself.
 */
#include "plain_forward.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "dns.h"
#include "support/dns_table.h"
#include "support/udp_dns_server.h"

namespace norvale::plain_forward {
namespace {

using testing::Decoy;
using testing::DnsTable;
using testing::UdpDnsServer;

// DNS record type 1 is A (an IPv4 address).
constexpr uint16_t kA = 1;

// A table whose only answer is `name` with the documentation address 192.0.2.8.
std::shared_ptr<DnsTable> table_with(std::string_view name) { return testing::table_with_a(name, {192, 0, 2, 8}); }

// The real clock, for worker tests whose waits must actually elapse.
const clock::OsBootClock kClock;

// The first resolver never answers, the second entry is no address at all, and the third listens
// on IPv6 and answers; the reply must still come from that third entry.
TEST(PlainForwardWorker, StaggersResolversAndTakesTheFirstAnswer) {
  UdpDnsServer silent(table_with("p.example"), "127.0.0.1");
  silent.set_silent(true);
  UdpDnsServer six(table_with("p.example"), "::1");
  const Bytes query = testing::dns_query(0x4242, "p.example", kA);
  const uint64_t started = UdpDnsServer::steady_ms();
  // `started` is read before the call, so it bounds the send time of every query from below.
  auto got = exchange({silent.address(), "not an address", "[::1]:" + std::to_string(six.port())}, query,
                      false, kClock);
  ASSERT_TRUE(got);
  EXPECT_EQ(netaddr::to_string(got->from), "::1");
  EXPECT_TRUE(dns::response_matches_query(got->reply, query));
  ASSERT_EQ(silent.query_count(), 1u);
  ASSERT_EQ(six.query_count(), 1u);
  // Measured from before the exchange began: a datagram can only arrive later than it was sent,
  // so scheduling delays cannot make this bound fail.
  EXPECT_GE(six.queries()[0].at_ms - started, kStaggerMs)
      << "the second resolver is asked only after the stagger";
}

// The first resolver answers within the stagger, so the second resolver is never asked.
TEST(PlainForwardWorker, FirstResolverAnsweringStopsTheStagger) {
  UdpDnsServer first(table_with("q.example"));
  UdpDnsServer second(table_with("q.example"), "127.0.0.2");
  const Bytes query = testing::dns_query(7, "q.example", kA);
  auto got = exchange({first.address(), second.address()}, query, false, kClock);
  ASSERT_TRUE(got);
  EXPECT_EQ(netaddr::to_string(got->from), "127.0.0.1");
  EXPECT_EQ(second.query_count(), 0u);
}

// The expectations show the WrongQuestion server's behaviour. With `id_only` false, the worker
// passes over the decoy and returns the reply for w.example; with `id_only` true, it takes the
// decoy.
TEST(PlainForwardWorker, AnotherQuestionIsAcceptedOnlyWithIdOnly) {
  const Bytes query = testing::dns_query(0x0101, "w.example", kA);
  for (bool id_only : {false, true}) {
    UdpDnsServer server(table_with("w.example"));
    server.set_decoy(Decoy::WrongQuestion);
    auto got = exchange({server.address()}, query, id_only, kClock);
    ASSERT_TRUE(got);
    auto q = testing::dns_question(got->reply);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->first, id_only ? "decoy.invalid" : "w.example");
  }
  UdpDnsServer server(table_with("w.example"));
  server.set_decoy(Decoy::WrongId);
  auto got = exchange({server.address()}, query, true, kClock);
  ASSERT_TRUE(got);
  EXPECT_TRUE(dns::response_matches_query(got->reply, query)) << "a wrong id never matches";
}

// Three lists where no entry is usable: an empty list, text that is not an address, and broadcast
// addresses. The 30 s wait catches a worker that blocks instead of returning.
TEST(PlainForwardWorker, NothingUsableReturnsAtOnce) {
  // A frozen clock: the worker returns only when it has nothing to wait for.
  const clock::SimClock frozen(1'000);
  const Bytes query = testing::dns_query(1, "n.example", kA);
  for (std::vector<std::string> servers : std::vector<std::vector<std::string>>{
           {}, {"router", ""}, {"255.255.255.255", "255.255.255.255:5353"}}) {
    // `servers` is captured by reference; it stays alive because each future is read before the
    // next iteration.
    auto fut = std::async(std::launch::async, [&] { return exchange(servers, query, false, frozen); });
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(fut.get());
  }
}

TEST(PlainForwardWorker, SilentResolversGiveNothingAfterTheBudget) {
  UdpDnsServer silent(table_with("s.example"));
  silent.set_silent(true);
  const Bytes query = testing::dns_query(2, "s.example", kA);
  // A short Timing keeps the real wait for the silent resolver brief.
  EXPECT_FALSE(exchange({silent.address()}, query, false, kClock, Timing{200, 50}));
}

// The workers run on virtual time, so none runs out of it before the test lets time pass,
// however slowly their threads start.
struct PoolFixture {
  std::pair<channel::Sender<PlainResult>, channel::Receiver<PlainResult>> results = channel::open<PlainResult>();
  std::pair<channel::WakeSender, channel::WakeReceiver> wake = channel::open_wake();
  clock::SimClock clock{1'000};
  Pool pool{PlainSink{results.first, wake.first}, std::make_shared<clock::SimClock>(clock), Timing{300, 100}};

  // Time passes until every worker has ended. A worker looks at the clock at least once per
  // (real) budget.
  void wait_idle() {
    // This runs at most 10,000 rounds of 300 virtual ms and 1 real ms each, so it gives up after
    // about 10 s of real time.
    for (int i = 0; i < 10'000 && pool.in_flight() != 0; ++i) {
      clock.advance(300);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(pool.in_flight(), 0u);
  }
};

// Id 42 is passed to spawn and must come back on the result unchanged. The source is the bare
// address, without its port.
TEST(PlainForwardPool, DeliversTheReplyWithItsSourceThenWakes) {
  PoolFixture f;
  UdpDnsServer server(table_with("d.example"), "::1");
  const Bytes query = testing::dns_query(3, "d.example", kA);
  ASSERT_EQ(f.pool.spawn({"[::1]:" + std::to_string(server.port())}, query, 42, false), Admission::Started);
  std::optional<PlainResult> r;
  ASSERT_EQ(f.results.second.recv_timeout(10'000, r), channel::RecvStatus::Ready);
  EXPECT_EQ(r->id, 42u);
  EXPECT_EQ(r->source, "::1");
  EXPECT_TRUE(dns::response_matches_query(r->reply, query));
  EXPECT_EQ(f.wake.second.recv_timeout(10'000), channel::RecvStatus::Ready);
  f.wait_idle();
}

// The pool holds `kMaxWorkers` silent forwards, so the next spawn (id 65) is rejected. Once they
// all time out, a new spawn is admitted again.
TEST(PlainForwardPool, SixtyFifthForwardIsRefusedUntilASlotFrees) {
  PoolFixture f;
  UdpDnsServer silent(table_with("b.example"));
  silent.set_silent(true);
  const Bytes query = testing::dns_query(4, "b.example", kA);
  for (uint64_t id = 1; id <= kMaxWorkers; ++id) {
    ASSERT_EQ(f.pool.spawn({silent.address()}, query, id, false), Admission::Started);
  }
  EXPECT_EQ(f.pool.spawn({silent.address()}, query, 65, false), Admission::Rejected);
  EXPECT_EQ(f.pool.in_flight(), kMaxWorkers);
  f.wait_idle();
  // A forward that times out delivers no result at all.
  EXPECT_FALSE(f.results.second.try_recv()) << "silent forwards deliver nothing";
  EXPECT_EQ(f.pool.spawn({silent.address()}, query, 66, false), Admission::Started);
  f.wait_idle();
}

}  // namespace
}  // namespace norvale::plain_forward
