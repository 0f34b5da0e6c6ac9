// DNS over HTTPS against a third-party HTTP/2 server: the system's nghttpx, requiring client
// certificates, in front of a small HTTP/1.1 DNS backend. Skipped when nghttpx is not installed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "dns.h"
#include "support/dns_table.h"
#include "support/h2_drivers.h"
#include "support/nghttpx_harness.h"
#include "support/signing_delegate.h"
#include "support/test_pki.h"
#include "transport_live_impl.h"

namespace norvale {
namespace {

using namespace std::chrono_literals;
using testing::NghttpxHarness;
using testing::NghttpxOptions;
using testing::SigningDelegate;
using testing::TestPki;

constexpr uint16_t kTypeA = 1;
constexpr const char* kDomain = "dns.norvale.test";

// Every test shares the one TestPki instance, so identities issued here match the roots the proxy
// and the client are given.
const TestPki& pki() { return TestPki::get(); }

// Orders byte strings like std::less<Bytes>, whose three-way memcmp trips a false GCC 12
// -Wstringop-overread report at -O3.
struct BytesLess {
  bool operator()(const Bytes& a, const Bytes& b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
  }
};

// Builds nghttpx options from the test server identity; client_ca decides which client
// certificates the proxy accepts. Passing the root that issued the client identities lets the
// handshake pass, and passing other_root makes the proxy refuse them.
NghttpxOptions proxy_options(Bytes client_ca) {
  NghttpxOptions o;
  o.cert_chain = {pki().server.cert_der};
  o.key = pki().server.key_der;
  o.client_cas = {std::move(client_ca)};
  return o;
}

// Registered during static initialization, so the environment is in place before any test runs;
// gtest owns the pointer once it is added.
const auto* const kDriversFinish = ::testing::AddGlobalTestEnvironment(new testing::H2DriversFinish);

struct Client {
  // The client trusts only the test root and dials the single loopback port. Because the discovery
  // domain is kDomain, the backend later sees it as the request host. The private key stays in the
  // SigningDelegate, and the transport wakes wake_rx whenever it has events to poll.
  Client(uint16_t port, const testing::Issued& identity) {
    CoreConfig cfg;
    cfg.ca_certs_der = {pki().root_der};
    cfg.client_cert_der = identity.cert_der;
    cfg.anycast_servers = {"127.0.0.1:" + std::to_string(port)};
    cfg.discovery_domain = kDomain;
    auto [tx, rx] = channel::open_wake();
    wake_rx = std::move(rx);
    transport = std::make_unique<transport_live::LiveDoh>(cfg, std::make_shared<SigningDelegate>(identity.key_der), tx);
  }

  // Polls until `n` answers or failures arrived (a 30 s guard against hangs).
  std::vector<TransportEvent> collect(size_t n) {
    std::vector<TransportEvent> out;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (out.size() < n && std::chrono::steady_clock::now() < give_up) {
      wake_rx.recv_timeout(100);
      for (auto& e : transport->poll(0)) {
        // Other events, such as connection notices, are dropped, so the returned vector can be
        // compared directly against the query count.
        if (e.as_answer() || e.as_failed()) out.push_back(std::move(e));
      }
    }
    return out;
  }

  channel::WakeReceiver wake_rx;
  std::unique_ptr<transport_live::LiveDoh> transport;
};

TEST(DohInterop, NghttpxAcceptsOurClientCertificateAndOurAnswersParse) {
  if (!testing::nghttpx_available()) GTEST_SKIP() << "nghttpx is not installed";
  NghttpxHarness proxy(proxy_options(pki().root_der));
  const Bytes reply = testing::dns_reply_a("a.example", {192, 0, 2, 9});
  proxy.table().add("a.example", kTypeA, reply);

  // Each identity gets its own Client and connection, so the proxy checks an ECDSA certificate and
  // then an RSA one.
  for (const auto* identity : {&pki().client_ecdsa, &pki().client_rsa}) {
    Client client(proxy.port(), *identity);
    constexpr uint64_t kQueries = 20;
    for (uint64_t id = 1; id <= kQueries; ++id) {
      // The DNS ids 0x4001 to 0x4014 differ from the transport ids 1 to 20, so each answer can be
      // matched to its own query through 0x4000 + id.
      client.transport->send(id, testing::dns_query(static_cast<uint16_t>(0x4000 + id), "a.example", kTypeA), 0);
    }
    auto events = client.collect(kQueries);
    ASSERT_EQ(events.size(), kQueries) << proxy.log();
    std::set<uint64_t> answered;
    for (const auto& e : events) {
      const auto* a = e.as_answer();
      ASSERT_TRUE(a) << proxy.log();
      answered.insert(a->id);
      // The table holds one stored reply, and the answer must equal it with only the DNS id
      // rewritten to that of the query it answers.
      EXPECT_EQ(a->bytes, testing::dns_with_id(reply, static_cast<uint16_t>(0x4000 + a->id)));
      auto q = dns::parse_question(a->bytes);
      ASSERT_TRUE(q.has_value());
      EXPECT_EQ(dns::first_a_record(a->bytes), (std::array<uint8_t, 4>{192, 0, 2, 9}));
    }
    EXPECT_EQ(answered.size(), kQueries);
    // All 20 queries are multiplexed over a single dial.
    EXPECT_EQ(client.transport->dial_count(), 1u);
  }

  const auto reqs = proxy.backend_requests();
  // There are 40 requests, because two clients each sent 20 queries.
  ASSERT_EQ(reqs.size(), 40u);
  std::set<Bytes, BytesLess> bodies;
  for (const auto& req : reqs) {
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.target, "/dns-query");
    EXPECT_EQ(req.host, kDomain);
    bool typed = false;
    // The headers are scanned rather than compared as a whole, because the proxy may add or
    // reorder headers of its own.
    for (const auto& [name, value] : req.headers) typed |= name == "content-type" && value == "application/dns-message";
    EXPECT_TRUE(typed);
    bodies.insert(req.body);
  }
  std::set<Bytes, BytesLess> sent;
  for (uint16_t id = 1; id <= 20; ++id) sent.insert(testing::dns_query(static_cast<uint16_t>(0x4000 + id), "a.example", kTypeA));
  // Each query appears twice among the 40 requests, but the set keeps each body only once, so it
  // holds 20 entries, just like sent.
  EXPECT_EQ(bodies, sent);  // each query passed unchanged, DNS id included (twice: two clients)
}

TEST(DohInterop, NghttpxRefusesACertificateOutsideItsClientCa) {
  if (!testing::nghttpx_available()) GTEST_SKIP() << "nghttpx is not installed";
  // The proxy trusts only other_root, while client_ecdsa chains to the main root, so the TLS
  // handshake must fail.
  NghttpxHarness proxy(proxy_options(pki().other_root_der));
  proxy.table().add("a.example", kTypeA, testing::dns_reply_a("a.example", {192, 0, 2, 9}));
  Client client(proxy.port(), pki().client_ecdsa);
  client.transport->send(1, testing::dns_query(1, "a.example", kTypeA), 0);
  auto events = client.collect(1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].as_failed());
  // The refusal comes before any HTTP request, so the backend never sees one.
  EXPECT_TRUE(proxy.backend_requests().empty());
}

}  // namespace
}  // namespace norvale
