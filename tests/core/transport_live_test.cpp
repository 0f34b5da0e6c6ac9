/*
 * Tests the live DoQ and DoH transports, mostly with a fake Protocol in place of network dials.
 * FakeProtocol records each dial and the key family of the TLS configuration it was given.
 * FakeConn answers each query with the same bytes plus 0xff, and it can be held or made to fail
 * through a shared FakeState. LiveTest builds a LiveDoq or LiveDoh around that protocol and a wake
 * channel, then drives it with send, cancel, prewarm, reopen, rebuild_socket and update_identity.
 * It polls events until a predicate holds. Other tests call build with the real protocols to check
 * the worker threads, missing roots, and sends to a local port.
 */
#include "transport_live.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime.h"
#include "support/signing_delegate.h"
#include "support/test_pki.h"
#include "support/thread_tasks.h"
#include "transport_live_impl.h"

namespace norvale::transport_live {
namespace {

using testing::SigningDelegate;
using testing::TestPki;

const TestPki& pki() { return TestPki::get(); }

// Counts the live threads that carry the given name.
size_t threads_named(const std::string& name) {
  size_t n = 0;
  testing::for_each_thread_named(name, [&](const std::string&, int) { ++n; });
  return n;
}

// A protocol whose dials and exchanges the test scripts; it records what the shell asked.
struct FakeState;

// A connection whose liveness is fixed when it is built. close only records its reason, so tests
// can see whether the transport closed it for "reopen" or "rebuild".
struct FakeConn : dial::Connection {
  explicit FakeConn(std::weak_ptr<FakeState> s, bool dead = false) : state(std::move(s)), ended(dead) {}
  bool alive() const override { return !ended; }
  void close(std::string_view reason) override {
    std::lock_guard lock(mu);
    closes.emplace_back(reason);
  }
  asio::awaitable<Expected<Bytes>> exchange(Bytes query) override;
  std::vector<std::string> closed() {
    std::lock_guard lock(mu);
    return closes;
  }
  std::weak_ptr<FakeState> state;  // the state keeps its connections, not the other way round
  // True for dead-on-arrival connections, so alive() is false from the start and the transport has
  // to pass over them.
  const bool ended;
  std::mutex mu;
  std::vector<std::string> closes;
};

struct FakeState {
  std::mutex mu;
  std::vector<netaddr::SocketAddr> dialed;
  std::vector<Bytes> queries;
  std::vector<tls::KeyFamily> families;  // of the TLS configuration each dial was given
  std::vector<std::string> endpoint_closes;
  std::vector<std::shared_ptr<FakeConn>> conns;
  // When either error text is nonempty, every dial or every exchange fails with that text.
  std::string connect_error;
  std::string exchange_error;
  int dead_on_arrival = 0;  // so many of the next connections have ended before they are used
  bool hold = false;        // exchanges wait until release
  runtime::Notifier released;

  size_t query_count() {
    std::lock_guard lock(mu);
    return queries.size();
  }
};

class FakeProtocol : public Protocol {
 public:
  explicit FakeProtocol(std::shared_ptr<FakeState> s) : s_(std::move(s)) {}
  // The address and key family are recorded before any failure, so failed dials are listed too.
  // With dead_on_arrival at 3, the first three connections are dead and the fourth is alive.
  asio::awaitable<dial::Outcome> connect_one(netaddr::SocketAddr server, DialInputs inputs) override {
    std::lock_guard lock(s_->mu);
    s_->dialed.push_back(server);
    s_->families.push_back(inputs.tls->family());
    if (!s_->connect_error.empty()) co_return fail(s_->connect_error);
    auto conn = std::make_shared<FakeConn>(s_, s_->dead_on_arrival > 0);
    s_->dead_on_arrival -= s_->dead_on_arrival > 0 ? 1 : 0;
    s_->conns.push_back(conn);
    co_return dial::ConnPtr(conn);
  }
  // Only records the reason. The tests expect it for DoQ rebuilds only.
  void close_endpoints(std::string_view reason) override {
    std::lock_guard lock(s_->mu);
    s_->endpoint_closes.emplace_back(reason);
  }

 private:
  std::shared_ptr<FakeState> s_;
};

// The state is held weakly, so an exchange that outlives the test fails with "test over". The lock
// is held only to record the query and copy hold and exchange_error. The wait on released runs
// unlocked, so the test can clear hold meanwhile. The answer is the query plus 0xff, and its first
// byte is whatever the transport sent.
asio::awaitable<Expected<Bytes>> FakeConn::exchange(Bytes query) {
  auto s = state.lock();
  if (!s) co_return fail("test over");
  bool hold = false;
  std::string error;
  {
    std::lock_guard lock(s->mu);
    s->queries.push_back(query);
    hold = s->hold;
    error = s->exchange_error;
  }
  if (hold) co_await s->released.wait_change(0);
  if (!error.empty()) co_return fail(error);
  query.push_back(0xff);
  co_return query;
}

CoreConfig config_with_roots() {
  CoreConfig cfg;
  cfg.ca_certs_der = {pki().root_der};
  cfg.client_cert_der = pki().client_rsa.cert_der;
  cfg.anycast_servers = {"127.0.0.1", "[::1]:8443"};
  cfg.discovery_domain = "dns.norvale.test";
  return cfg;
}

// A 12-byte DNS query whose first byte is 0x12. DoH answers keep that byte and DoQ answers carry 0
// there.
const Bytes kQuery = {0x12, 0x34, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};

class LiveTest : public ::testing::Test {
 protected:
  // The FakeProtocol captures the current fake, so tests that replace fake must call make
  // afterwards. wake_rx is replaced too, so collect waits on the latest transport's channel.
  std::unique_ptr<LiveEncrypted> make(TransportKind kind, CoreConfig cfg = config_with_roots()) {
    auto [tx, rx] = channel::open_wake();
    wake_rx = std::move(rx);
    auto protocol = std::make_unique<FakeProtocol>(fake);
    if (kind == TransportKind::Doq) return std::make_unique<LiveDoq>(cfg, delegate, tx, std::move(protocol));
    return std::make_unique<LiveDoh>(cfg, delegate, tx, std::move(protocol));
  }

  // Polls until `done` holds for everything collected (or a 30 s guard against hangs).
  std::vector<TransportEvent> collect(Transport& t, const std::function<bool(const std::vector<TransportEvent>&)>& done) {
    std::vector<TransportEvent> all;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done(all) && std::chrono::steady_clock::now() < give_up) {
      // Waits at most 100 ms for a wake before polling, so a missed wake only delays a poll.
      wake_rx.recv_timeout(100);
      for (auto& e : t.poll(0)) all.push_back(std::move(e));
    }
    return all;
  }
  // Answers and failures count alike, as one final event per query.
  std::vector<TransportEvent> collect_answers(Transport& t, size_t n) {
    return collect(t, [n](const auto& evs) {
      size_t k = 0;
      for (const auto& e : evs) k += (e.as_answer() || e.as_failed()) ? 1 : 0;
      return k >= n;
    });
  }

  std::shared_ptr<FakeState> fake = std::make_shared<FakeState>();
  std::shared_ptr<SigningDelegate> delegate = std::make_shared<SigningDelegate>();
  channel::WakeReceiver wake_rx;
};

size_t count_of(const std::vector<TransportEvent>& evs, bool (*pred)(const TransportEvent&)) {
  size_t n = 0;
  for (const auto& e : evs) n += pred(e) ? 1 : 0;
  return n;
}
bool is_connected(const TransportEvent& e) { return e.as_connected() != nullptr; }
bool is_closed(const TransportEvent& e) { return e.as_closed() != nullptr; }

// A second build while the first transports are alive still leaves exactly two worker threads, so
// builds share one runtime. build returns the DoQ transport first and then the DoH one.
TEST(LiveRuntime, ExactlyTwoIoWorkersWhileTheCoreRuns) {
  auto [tx, rx] = channel::open_wake();
  auto first = build(config_with_roots(), std::make_shared<SigningDelegate>(), tx);
  EXPECT_EQ(threads_named(std::string(runtime::kThreadName)), 2u);
  auto second = build(config_with_roots(), std::make_shared<SigningDelegate>(), tx);
  EXPECT_EQ(threads_named(std::string(runtime::kThreadName)), 2u);
  ASSERT_EQ(first.size(), 2u);
  EXPECT_EQ(first[0]->kind(), TransportKind::Doq);
  EXPECT_EQ(first[1]->kind(), TransportKind::Doh);
}

// Texts without a port get 443, and bare IPv6 is accepted. Surrounding spaces are trimmed. The
// name and the empty text are dropped, and order is kept. sni_str gives the bare address with no
// brackets or port.
TEST(LiveServers, TextsBecomeAddressesWithPort443) {
  auto servers = collect_tls_servers({"192.0.2.1", "192.0.2.2:8443", "[2001:db8::1]", "[2001:db8::2]:853",
                                      "2001:db8::3", "dns.example", "", " 192.0.2.3 "});
  std::vector<std::string> texts;
  for (const auto& s : servers) texts.push_back(netaddr::to_string(s));
  const std::vector<std::string> expected = {"192.0.2.1:443",      "192.0.2.2:8443",  "[2001:db8::1]:443",
                                             "[2001:db8::2]:853", "[2001:db8::3]:443", "192.0.2.3:443"};
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(sni_str(servers[2].ip), "2001:db8::1");
  EXPECT_EQ(sni_str(servers[0].ip), "192.0.2.1");
}

// With no roots, build logs one tls_config_unavailable event per transport, doq first and then h2.
// prewarm does not dial. Each send fails in the very next poll with Timeout.
TEST_F(LiveTest, WithoutRootsBothTransportsReportAndFailEverySend) {
  CoreConfig cfg = config_with_roots();
  cfg.ca_certs_der.clear();
  auto [tx, rx] = channel::open_wake();
  wake_rx = std::move(rx);
  auto transports = build(cfg, delegate, tx);
  auto events = delegate->events_with_key("transport.tls_config_unavailable");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "doq transport unavailable: no CA roots configured (CoreConfig.ca_certs_der empty)");
  EXPECT_EQ(events[1].message, "h2 transport unavailable: no CA roots configured (CoreConfig.ca_certs_der empty)");
  EXPECT_EQ(events[0].suppressed, 0u);
  for (auto& t : transports) {
    t->prewarm(0);
    t->send(9, kQuery, 0);
    auto evs = t->poll(0);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0], TransportEvent::failed(9, TransportErrorClass::Timeout));
    EXPECT_EQ(t->dial_count(), 0u);
  }
}

// No parsable server leaves nothing to dial, so the send fails in the same poll with Timeout.
TEST_F(LiveTest, NoServerFailsEverySendAtOnce) {
  CoreConfig cfg = config_with_roots();
  cfg.anycast_servers = {"not an address"};
  auto t = make(TransportKind::Doh, cfg);
  t->send(4, kQuery, 0);
  EXPECT_EQ(t->poll(0), std::vector<TransportEvent>{TransportEvent::failed(4, TransportErrorClass::Timeout)});
  EXPECT_EQ(t->dial_count(), 0u);
}

// Ten sends made before any poll share one dial and one connected event. The ids are sorted
// because answers may arrive in any order. Once every query is answered, no abort handles remain.
TEST_F(LiveTest, QueriesShareOneDialAndDoqZeroesTheMessageId) {
  for (TransportKind kind : {TransportKind::Doq, TransportKind::Doh}) {
    SCOPED_TRACE(static_cast<int>(kind));
    // A new fake per kind, created before make so the protocol captures it.
    fake = std::make_shared<FakeState>();
    auto t = make(kind);
    for (uint64_t id = 1; id <= 10; ++id) t->send(id, kQuery, 0);
    auto evs = collect_answers(*t, 10);
    EXPECT_EQ(count_of(evs, is_connected), 1u);
    EXPECT_EQ(t->dial_count(), 1u);
    std::vector<uint64_t> answered;
    for (const auto& e : evs) {
      if (const auto* a = e.as_answer()) {
        answered.push_back(a->id);
        const uint8_t hi = kind == TransportKind::Doq ? 0 : 0x12;
        EXPECT_EQ(a->bytes[0], hi);
        EXPECT_EQ(a->bytes.back(), 0xff);
      }
    }
    std::sort(answered.begin(), answered.end());
    EXPECT_EQ(answered, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    std::lock_guard lock(fake->mu);
    EXPECT_EQ(fake->dialed.size(), 1u);
    EXPECT_EQ(netaddr::to_string(fake->dialed[0]), "127.0.0.1:443");
    {
      std::lock_guard alock(t->shared()->aborts_mu);
      EXPECT_TRUE(t->shared()->aborts.empty());
    }
  }
}

// Certificate-verification text gives Cert, and a refused connection or a DoH 504 gives Timeout.
// The marker text gives SignFail only while the beacon's failed flag is set, and Other without it.
// A stream reset gives Other.
TEST_F(LiveTest, FailuresAreClassifiedFromTheirText) {
  struct Case {
    std::string connect_error;
    std::string exchange_error;
    bool sign_failed;
    TransportErrorClass cls;
  } cases[] = {
      {"Error in the certificate verification: server certificate refused", "", false, TransportErrorClass::Cert},
      {"Connection refused", "", false, TransportErrorClass::Timeout},
      {"Public key signing has failed: norvale-keystore-sign-fail-4c1d9e77", "", true, TransportErrorClass::SignFail},
      {"Public key signing has failed: norvale-keystore-sign-fail-4c1d9e77", "", false, TransportErrorClass::Other},
      {"", "stream reset by peer", false, TransportErrorClass::Other},
      {"", "doh status 504 Gateway Timeout", false, TransportErrorClass::Timeout},
  };
  uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connect_error + c.exchange_error);
    fake = std::make_shared<FakeState>();
    fake->connect_error = c.connect_error;
    fake->exchange_error = c.exchange_error;
    auto t = make(TransportKind::Doh);
    // Sets the beacon flag directly to stand for the signer's state at the time of failure.
    t->beacon()->failed.store(c.sign_failed);
    t->send(++id, kQuery, 0);
    auto evs = collect_answers(*t, 1);
    const TransportEvent* failed = nullptr;
    // Keeps the last failed event seen.
    for (const auto& e : evs) failed = e.as_failed() ? &e : failed;
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(*failed, TransportEvent::failed(id, c.cls));
  }
}

TEST_F(LiveTest, AQueryWhoseSendersEndedBeforeUseIsSentOnALaterOne) {
  // Each acquire of DNS over HTTPS tries two senders; a query gets 1 + kUnprocessedRetries
  // acquires before its failure counts.
  const int budget = 2 * (1 + kUnprocessedRetries);
  struct Case {
    int dead;
    bool answered;
  } cases[] = {{2, true}, {budget - 1, true}, {budget, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dead);
    fake = std::make_shared<FakeState>();
    fake->dead_on_arrival = c.dead;
    auto t = make(TransportKind::Doh);
    t->send(1, kQuery, 0);
    auto evs = collect_answers(*t, 1);
    ASSERT_FALSE(evs.empty());
    if (c.answered) {
      EXPECT_TRUE(evs.back().as_answer());
      EXPECT_EQ(t->dial_count(), static_cast<uint64_t>(c.dead) + 1);
    } else {
      EXPECT_EQ(evs.back(), TransportEvent::failed(1, TransportErrorClass::Other));
      EXPECT_EQ(t->dial_count(), static_cast<uint64_t>(budget));
    }
    EXPECT_EQ(fake->query_count(), c.answered ? 1u : 0u);
  }
}

TEST_F(LiveTest, ACancelledQueryReportsNothing) {
  auto t = make(TransportKind::Doq);
  fake->hold = true;
  t->send(1, kQuery, 0);
  // Waits until the exchange has reached the fake and is held there, so the cancel hits a query in
  // flight.
  collect(*t, [&](const auto&) { return fake->query_count() == 1; });
  t->cancel(1, 0);
  {
    std::lock_guard lock(t->shared()->aborts_mu);
    // Cancelling removes the abort handle at once, before the held exchange returns.
    EXPECT_EQ(t->shared()->aborts.count(1), 0u);
  }
  {
    std::lock_guard lock(fake->mu);
    fake->hold = false;
  }
  fake->released.notify();
  t->send(2, kQuery, 0);
  // After release, query 1's answer is dropped. Only query 2 is answered and nothing fails.
  auto evs = collect_answers(*t, 1);
  for (const auto& e : evs) {
    if (const auto* a = e.as_answer()) {
      EXPECT_EQ(a->id, 2u);
    }
    EXPECT_EQ(e.as_failed(), nullptr);
  }
  // Unknown ids are ignored.
  t->cancel(77, 0);
}

TEST_F(LiveTest, AnAnswerQueuedBeforeTheCancelIsStillPolled) {
  auto t = make(TransportKind::Doh);
  t->send(3, kQuery, 0);
  // Without polling, wait until the task has ended: then its answer is queued. The task holds
  // references to its abort handle until it ends.
  std::shared_ptr<runtime::Stoppable> handle;
  {
    std::lock_guard lock(t->shared()->aborts_mu);
    handle = t->shared()->aborts.at(3);
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (handle.use_count() > 2 && std::chrono::steady_clock::now() < give_up) wake_rx.recv_timeout(10);
  handle.reset();
  t->cancel(3, 0);
  auto evs = collect_answers(*t, 1);
  bool answered = false;
  for (const auto& e : evs) answered = answered || (e.as_answer() && e.as_answer()->id == 3);
  EXPECT_TRUE(answered);
}

TEST_F(LiveTest, ReopenRetiresAndClosesTheCachedConnection) {
  auto t = make(TransportKind::Doq);
  t->send(1, kQuery, 0);
  collect_answers(*t, 1);
  auto conn = fake->conns.at(0);
  // The second reopen bumps the epoch to 2, but finds no cached connection. The result is one
  // closed(true) event and a single "reopen" close.
  t->reopen(0);
  t->reopen(0);
  EXPECT_EQ(t->dial_context()->epoch.load(), 2u);
  auto evs = collect(*t, [](const auto& evs) { return count_of(evs, is_closed) >= 1; });
  EXPECT_EQ(evs, std::vector<TransportEvent>{TransportEvent::closed(true)});
  EXPECT_EQ(conn->closed(), std::vector<std::string>{"reopen"});
  // The next query dials afresh, at the next server.
  t->send(2, kQuery, 0);
  auto after = collect_answers(*t, 1);
  EXPECT_EQ(count_of(after, is_connected), 1u);
  // The new dial goes to the next server in the list, and reopen leaves the QUIC endpoints alone.
  EXPECT_EQ(t->dial_count(), 2u);
  std::lock_guard lock(fake->mu);
  EXPECT_EQ(netaddr::to_string(fake->dialed.at(1)), "[::1]:8443");
  EXPECT_TRUE(fake->endpoint_closes.empty());
}

TEST_F(LiveTest, RebuildAlsoClosesTheQuicEndpoints) {
  for (TransportKind kind : {TransportKind::Doq, TransportKind::Doh}) {
    SCOPED_TRACE(static_cast<int>(kind));
    fake = std::make_shared<FakeState>();
    auto t = make(kind);
    t->send(1, kQuery, 0);
    collect_answers(*t, 1);
    // DoQ closes its connection with "rebuild" and also closes the endpoints. DoH closes its
    // connection as for a reopen and leaves the endpoints untouched.
    t->rebuild_socket(0);
    collect(*t, [](const auto& evs) { return count_of(evs, is_closed) >= 1; });
    std::lock_guard lock(fake->mu);
    if (kind == TransportKind::Doq) {
      EXPECT_EQ(fake->conns.at(0)->closed(), std::vector<std::string>{"rebuild"});
      EXPECT_EQ(fake->endpoint_closes, std::vector<std::string>{"rebuild"});
    } else {
      EXPECT_EQ(fake->conns.at(0)->closed(), std::vector<std::string>{"reopen"});
      EXPECT_TRUE(fake->endpoint_closes.empty());
    }
  }
}

TEST_F(LiveTest, PrewarmDialsAheadAndTheNextQueryReusesIt) {
  auto t = make(TransportKind::Doh);
  // prewarm dials with no query, giving exactly one connected event, and the later send reuses
  // that connection.
  t->prewarm(0);
  auto evs = collect(*t, [](const auto& evs) { return count_of(evs, is_connected) >= 1; });
  EXPECT_EQ(evs, std::vector<TransportEvent>{TransportEvent::connected()});
  t->send(5, kQuery, 0);
  collect_answers(*t, 1);
  EXPECT_EQ(t->dial_count(), 1u);
}

TEST_F(LiveTest, UpdateIdentityRebuildsTheConfigurationButKeepsTheConnection) {
  auto t = make(TransportKind::Doq);
  ASSERT_TRUE(t->tls_config());
  EXPECT_EQ(t->tls_config()->family(), tls::KeyFamily::Rsa);
  t->send(1, kQuery, 0);
  collect_answers(*t, 1);
  auto before = t->tls_config();

  // The TLS configuration is replaced with an Ecdsa one. The epoch stays 0, the connection stays
  // open and the delegate gets no events.
  t->update_identity(pki().client_ecdsa.cert_der, 0);
  ASSERT_TRUE(t->tls_config());
  EXPECT_NE(t->tls_config(), before);
  EXPECT_EQ(t->tls_config()->family(), tls::KeyFamily::Ecdsa);
  EXPECT_EQ(t->dial_context()->epoch.load(), 0u);
  EXPECT_TRUE(fake->conns.at(0)->closed().empty());
  EXPECT_TRUE(delegate->events().empty());

  // The cached connection still serves; the next dial uses the new identity.
  t->send(2, kQuery, 0);
  collect_answers(*t, 1);
  // Query 2 still goes over the connection dialed with the old identity.
  EXPECT_EQ(t->dial_count(), 1u);
  t->reopen(0);
  t->send(3, kQuery, 0);
  collect_answers(*t, 1);
  std::lock_guard lock(fake->mu);
  // Only the dial after the reopen carries the new family.
  EXPECT_EQ(fake->families, (std::vector<tls::KeyFamily>{tls::KeyFamily::Rsa, tls::KeyFamily::Ecdsa}));
}

TEST_F(LiveTest, TheBuiltTransportsNeverClaimSuccessWithoutAnExchange) {
  auto [tx, rx] = channel::open_wake();
  wake_rx = std::move(rx);
  CoreConfig cfg = config_with_roots();
  // Real protocols against a local port, expected to give no TLS answer. Each transport must
  // report exactly one event, the failure of query 11, with no connected event before it.
  cfg.anycast_servers = {"127.0.0.1:9"};
  auto transports = build(cfg, delegate, tx);
  for (auto& t : transports) {
    t->send(11, kQuery, 0);
    auto evs = collect_answers(*t, 1);
    ASSERT_EQ(evs.size(), 1u);
    ASSERT_NE(evs[0].as_failed(), nullptr);
    EXPECT_EQ(evs[0].as_failed()->id, 11u);
  }
}

}  // namespace
}  // namespace norvale::transport_live
