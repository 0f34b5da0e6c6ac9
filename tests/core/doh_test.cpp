// DNS over HTTPS against the loopback DoH/2 test server: the exchange itself (its texts, the
// request it sends, the body cap, flow control on the shared connection, resets, GOAWAY and
// closes), then the LiveDoh transport on top of it (one dial for many queries, redial after a
// close, failure classes, cancel).
#include "doh.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "api.h"
#include "dns.h"
#include "h2_client.h"
#include "runtime_asio.h"
#include "support/dns_table.h"
#include "support/doh_server.h"
#include "support/eventually.h"
#include "support/h2_drivers.h"
#include "support/spawn_future.h"
#include "support/signing_delegate.h"
#include "support/test_pki.h"
#include "support/tunnel_packet.h"
#include "support/udp_dns_server.h"
#include "transport_live_impl.h"

namespace norvale {
namespace {

using namespace std::chrono_literals;
using testing::ClientCertMode;
using testing::DohReply;
using testing::DohServer;
using testing::DohServerOptions;
using testing::eventually;
using testing::SigningDelegate;
using testing::TestPki;

constexpr uint16_t kTypeA = 1;
constexpr const char* kDomain = "dns.norvale.test";

// Every test shares the one TestPki instance, so client, server and pinned roots come from the
// same issuance.
const TestPki& pki() { return TestPki::get(); }

// Uses the test PKI server identity and, unless told otherwise, requires a client certificate.
DohServerOptions server_options(ClientCertMode mode = ClientCertMode::Require) {
  DohServerOptions o;
  testing::use_test_pki(o);
  o.client_cert = mode;
  return o;
}

// The client pins the test root and presents the chosen identity, which defaults to the ECDSA one.
// It targets one loopback server, and kDomain becomes the request authority.
CoreConfig client_config(uint16_t port, const testing::Issued& identity = pki().client_ecdsa) {
  CoreConfig cfg;
  cfg.ca_certs_der = {pki().root_der};
  cfg.client_cert_der = identity.cert_der;
  cfg.anycast_servers = {"127.0.0.1:" + std::to_string(port)};
  cfg.discovery_domain = kDomain;
  return cfg;
}

template <typename T>
std::future<T> start(asio::awaitable<T> task) {
  // Each task gets a fresh strand on the runtime's executor, so tasks started together may run
  // side by side while each stays serialized within itself.
  return testing::spawn_future(asio::make_strand(runtime::handle()), std::move(task));
}

// Waits for the task; one that never ends is a broken connection, so the test stops there
// rather than hanging.
template <typename T>
T run(asio::awaitable<T> task) {
  auto f = start(std::move(task));
  if (f.wait_for(30s) != std::future_status::ready) {
    std::fprintf(stderr, "an exchange did not end within 30 s\n");
    std::abort();
  }
  return f.get();
}

// The bytes follow the pattern i*7+3 truncated to 8 bits (3, 10, 17, …, and i = 37 gives 6), so
// two fillers of the same size compare equal, while a truncated or reordered body does not.
Bytes filler(size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
  return b;
}

// Registered during static initialization, so the environment is in place before any test runs;
// gtest owns the pointer.
const auto* const kDriversFinish = ::testing::AddGlobalTestEnvironment(new testing::H2DriversFinish);

// The exchange on one connection, with the texts it produces.
class DohExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.table().add("a.example", kTypeA, testing::dns_reply_a("a.example", {192, 0, 2, 1}));
    CoreConfig cfg = client_config(server.port());
    // The TLS config is built once per test from the same credentials the transport would use,
    // with "h2" passed as the protocol text. ASSERT in SetUp stops the test if the build fails.
    auto built = tls::client_tls_config(tls::Credentials{cfg.ca_certs_der, cfg.client_cert_der}, delegate, "h2", beacon);
    ASSERT_TRUE(built) << built.error();
    config = *built;
  }

  // EXPECT is used instead of ASSERT because gtest's ASSERT needs a void function. A failed dial
  // returns nullptr, and the test then fails at its first use.
  dial::ConnPtr connect() {
    auto addr = netaddr::parse_socket_addr("127.0.0.1:" + std::to_string(server.port()));
    EXPECT_TRUE(addr.has_value());
    dial::Outcome out = run(doh::connect_server(*addr, config, kDomain));
    EXPECT_TRUE(out) << out.error();
    return out ? *out : nullptr;
  }

  Expected<Bytes> ask(const dial::ConnPtr& conn, Bytes query = testing::dns_query(0x1234, "a.example", kTypeA),
                  std::string host = kDomain) {
    // By default this sends DNS id 0x1234 for a.example with host kDomain. The host text becomes
    // the request's :authority.
    return run(doh::exchange(sender_of(conn), std::move(host), std::move(query)));
  }

  static const std::shared_ptr<h2::Sender>& sender_of(const dial::ConnPtr& conn) {
    // The static_cast relies on connect_server producing a DohConnection. The reference returned
    // points to the connection's own shared sender.
    return static_cast<doh::DohConnection&>(*conn).sender();
  }
  h2::Sender& h2_of(const dial::ConnPtr& conn) { return *sender_of(conn); }

  // The server is declared first, so it already has a port when SetUp builds the config from it.
  DohServer server{server_options()};
  std::shared_ptr<SigningDelegate> delegate = std::make_shared<SigningDelegate>(pki().client_ecdsa.key_der);
  std::shared_ptr<SignFailBeacon> beacon = std::make_shared<SignFailBeacon>();
  tls::ClientConfigPtr config;
};

TEST_F(DohExchangeTest, PostsTheQueryUnchangedAndReturnsTheServersBytes) {
  auto conn = connect();
  const Bytes query = testing::dns_query(0x1234, "a.example", kTypeA);
  Expected<Bytes> r = ask(conn, query);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, testing::dns_with_id(testing::dns_reply_a("a.example", {192, 0, 2, 1}), 0x1234));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& req = requests[0];
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.scheme, "https");
  EXPECT_EQ(req.authority, kDomain);
  EXPECT_EQ(req.path, "/dns-query");
  const std::vector<std::pair<std::string, std::string>> headers = {{"content-type", "application/dns-message"},
                                                                     {"accept", "application/dns-message"}};
  EXPECT_EQ(req.headers, headers);
  EXPECT_EQ(req.body, query);  // the DNS id stays 0x1234 on the wire
  EXPECT_EQ(req.client_cert_der, pki().client_ecdsa.cert_der);
}

TEST_F(DohExchangeTest, StatusesOtherThan200FailWithTheirReasonAndKeepTheConnection) {
  struct Case {
    int status;
    std::string text;
    TransportErrorClass cls;
  } cases[] = {
      {204, "doh status 204 No Content", TransportErrorClass::Other},
      {404, "doh status 404 Not Found", TransportErrorClass::Other},
      {503, "doh status 503 Service Unavailable", TransportErrorClass::Other},
      {504, "doh status 504 Gateway Timeout", TransportErrorClass::Timeout},
      {599, "doh status 599 <unknown status code>", TransportErrorClass::Other},
  };
  auto conn = connect();
  for (const auto& c : cases) {
    DohReply reply;
    reply.status = c.status;
    // A 204 reply carries no body, and the other statuses send 40 filler bytes so that a body is
    // present.
    reply.body = c.status == 204 ? Bytes{} : filler(40);
    server.script(reply);
    Expected<Bytes> r = ask(conn);
    EXPECT_FALSE(r.ok()) << c.status;
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(classify_transport_error(r.error(), false), c.cls) << c.text;
  }
  // A 200 with an empty body is an answer: the empty byte string.
  DohReply empty;
  empty.body = Bytes{};
  server.script(empty);
  Expected<Bytes> r = ask(conn);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->empty());
  // All six exchanges ran over the same connection, and the single counted connection shows that
  // none of the failed ones closed it.
  EXPECT_TRUE(conn->alive());
  EXPECT_EQ(server.stats().connections, 1u);
}

TEST_F(DohExchangeTest, BodyCapIs65535BytesAcrossFramesAndCreditKeepsFlowing) {
  auto conn = connect();
  // Three bodies of exactly the cap's limit: each fills a whole default window, so the later
  // ones only arrive when the earlier ones' credit was given back.
  for (int i = 0; i < 3; ++i) {
    DohReply reply;
    reply.body = filler(65'535);
    // The frame sizes are 1,000, 6,000 and 11,000. For example, the first body arrives as 65 full
    // frames and then a frame of 535 bytes.
    reply.max_frame = 1'000 + static_cast<size_t>(i) * 5'000;
    server.script(reply);
    Expected<Bytes> r = ask(conn);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, filler(65'535));
  }
  // 65,536 is one byte over the cap, and 300,000 is far over it. Both must fail with the same
  // text.
  for (size_t size : {size_t{65'536}, size_t{300'000}}) {
    DohReply reply;
    reply.body = filler(size);
    reply.max_frame = 4'096;
    server.script(reply);
    Expected<Bytes> r = ask(conn);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "doh body over cap");
    EXPECT_EQ(classify_transport_error(r.error(), false), TransportErrorClass::Other);
  }
  // The refused bodies returned their credit: the shared connection still carries answers.
  Expected<Bytes> after = ask(conn);
  ASSERT_TRUE(after.ok()) << after.error();
  EXPECT_EQ(server.stats().connections, 1u);
  // Streams close asynchronously after the exchange returns, so the count is polled until it
  // reaches zero.
  EXPECT_TRUE(eventually([&] { return h2_of(conn).open_streams() == 0; }));
}

TEST_F(DohExchangeTest, ConcurrentLargeBodiesShareTheConnectionWindow) {
  auto conn = connect();
  DohReply reply;
  // Eight bodies of 60,000 bytes total 480,000 bytes, far beyond HTTP/2's initial connection
  // window of 65,535. The exchanges can only all finish if credit is returned as each body is
  // read.
  reply.body = filler(60'000);
  reply.max_frame = 7'000;
  server.set_default_reply(reply);
  std::vector<std::future<Expected<Bytes>>> results;
  for (int i = 0; i < 8; ++i) {
    // start, not run, is used, so all eight exchanges are in flight at once with DNS ids 0 to 7.
    results.push_back(start(doh::exchange(sender_of(conn), kDomain, testing::dns_query(static_cast<uint16_t>(i), "a.example", kTypeA))));
  }
  for (auto& f : results) {
    Expected<Bytes> r = f.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->size(), 60'000u);
  }
}

TEST_F(DohExchangeTest, HostTextsThatAreNoAuthorityFailBeforeAnythingIsSent) {
  auto conn = connect();
  // These host texts contain a path, a header line break, user info, a space and a query part, and
  // each must be rejected as an invalid request URI.
  for (const std::string host : {"", "dns.norvale.test/x", "dns.norvale.test\r\nx-evil: 1", "user@dns.norvale.test",
                                 "dns norvale", "dns.norvale.test?q"}) {
    Expected<Bytes> r = ask(conn, testing::dns_query(1, "a.example", kTypeA), host);
    EXPECT_FALSE(r.ok()) << host;
    EXPECT_NE(r.error().find("invalid request URI"), std::string::npos) << r.error();
  }
  // A request count of zero shows that every rejection happened on the client before a stream was
  // opened.
  EXPECT_EQ(server.stats().requests, 0u);
  // A host with a port or an IP literal is an authority.
  for (const std::string host : {"dns.norvale.test:8443", "[::1]:443", "192.0.2.1"}) {
    Expected<Bytes> r = ask(conn, testing::dns_query(1, "a.example", kTypeA), host);
    EXPECT_TRUE(r.ok()) << host << ": " << r.error();
  }
}

TEST_F(DohExchangeTest, ResetsAndCutBodiesFailOnlyTheirStream) {
  auto conn = connect();
  DohReply reset;
  reset.kind = DohReply::Kind::ResetStream;
  server.script(reset);
  Expected<Bytes> r = ask(conn);
  EXPECT_FALSE(r.ok());
  EXPECT_NE(r.error().find("reset"), std::string::npos) << r.error();
  EXPECT_EQ(classify_transport_error(r.error(), false), TransportErrorClass::Other);

  DohReply cut;
  cut.body = filler(5'000);
  cut.max_frame = 1'000;
  // The 5,000-byte body goes out in 1,000-byte frames, and the stream is reset after 2,000 bytes,
  // so the client sees a partial body followed by a reset.
  cut.reset_after = 2'000;
  server.script(cut);
  r = ask(conn);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());

  // A third request on the same connection must still succeed, which shows that the reset and the
  // cut body were confined to their own streams.
  r = ask(conn);
  EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(conn->alive());
}

TEST_F(DohExchangeTest, SlowRepliesDoNotHoldBackOthers) {
  auto conn = connect();
  DohReply held;
  held.hold = true;
  held.body = filler(10);
  server.script(held);
  auto slow = start(doh::exchange(sender_of(conn), kDomain, testing::dns_query(1, "a.example", kTypeA)));
  // Waiting until the held request has reached the server ensures the quick request is opened
  // second, behind a stream that is already waiting.
  ASSERT_TRUE(server.wait_for_requests(1));
  Expected<Bytes> quick = ask(conn);
  ASSERT_TRUE(quick.ok()) << quick.error();
  // The slow exchange must still be pending once the quick one has finished.
  EXPECT_EQ(slow.wait_for(0s), std::future_status::timeout);
  server.release_held();
  Expected<Bytes> r = slow.get();
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, filler(10));
}

TEST_F(DohExchangeTest, GoawayAndClosesMakeTheSenderNotReady) {
  {
    auto conn = connect();
    // After one request the server sends GOAWAY, so the connection stops being alive even though
    // that request succeeded.
    server.set_goaway_after(1);
    ASSERT_TRUE(ask(conn).ok());
    EXPECT_TRUE(eventually([&] { return !conn->alive(); }));
    // This clears the GOAWAY setting so that the later connections in this test are not cut off
    // after one request.
    server.set_goaway_after(std::nullopt);
  }
  {
    auto conn = connect();
    DohReply close;
    close.kind = DohReply::Kind::CloseTcp;
    server.script(close);
    Expected<Bytes> r = ask(conn);
    EXPECT_FALSE(r.ok());
    EXPECT_NE(r.error().find("http2 connection lost"), std::string::npos) << r.error();
    EXPECT_FALSE(conn->alive());
    // A request on a dead connection fails at once, as one the server never saw: it may be
    // sent again on a new connection.
    r = ask(conn);
    EXPECT_FALSE(r.ok());
    EXPECT_TRUE(h2::not_processed(r.error())) << r.error();
  }
  {
    auto conn = connect();
    server.close_all();
    EXPECT_TRUE(eventually([&] { return !conn->alive(); }));
  }
}

TEST_F(DohExchangeTest, ConnectionClosesOnceNoSenderAndNoStreamIsLeft) {
  auto conn = connect();
  DohReply held;
  held.hold = true;
  server.script(held);
  auto pending = start(doh::exchange(sender_of(conn), kDomain, testing::dns_query(1, "a.example", kTypeA)));
  ASSERT_TRUE(server.wait_for_requests(1));
  // The exchange keeps its own handle, so this one can be dropped.
  conn.reset();  // the exchange still holds its own clone and its stream
  // The exchange's handle and its open stream keep the connection up.
  EXPECT_EQ(server.stats().open_connections, 1u);
  server.release_held();
  EXPECT_TRUE(pending.get().ok());
  // Once the stream finishes and the last handle is gone, the server sees the connection close.
  EXPECT_TRUE(server.wait_for([](const auto& s) { return s.open_connections == 0; }));
}

TEST_F(DohExchangeTest, ServerCertificateOutsideThePinnedRootIsACertFailure) {
  DohServerOptions o = server_options();
  // The server presents a chain from other_root, while the fixture's config pins the main root, so
  // certificate verification fails.
  o.cert_chain = {pki().server_other_root.cert_der};
  o.key = pki().server_other_root.key_der;
  DohServer other(o);
  auto addr = netaddr::parse_socket_addr("127.0.0.1:" + std::to_string(other.port()));
  dial::Outcome out = run(doh::connect_server(*addr, config, kDomain));
  ASSERT_FALSE(out);
  EXPECT_EQ(classify_transport_error(out.error(), false), TransportErrorClass::Cert) << out.error();
}

// --- the client session on exact frames ---------------------------------------------------------

Bytes frame(uint8_t type, uint8_t flags, uint32_t stream, Bytes payload) {
  // This writes the 9-byte HTTP/2 frame header: a 24-bit big-endian length, the type, the flags
  // and a 32-bit stream id, followed by the payload. For example, frame(3, 0, 1, {0,0,0,7}) gives
  // 00 00 04 03 00 00 00 00 01 and then the four payload bytes.
  Bytes f;
  f.reserve(9 + payload.size());
  for (int shift : {16, 8, 0}) f.push_back(static_cast<uint8_t>(payload.size() >> shift));
  f.push_back(type);
  f.push_back(flags);
  for (int shift : {24, 16, 8, 0}) f.push_back(static_cast<uint8_t>(stream >> shift));
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(H2Session, ServerFramesBecomeAHeadABodyOrAnError) {
  // These are the HTTP/2 frame type codes and the END_STREAM and END_HEADERS flag bits. Every case
  // except "no preface" begins with the server's SETTINGS frame.
  constexpr uint8_t kData = 0, kHeaders = 1, kRst = 3, kSettings = 4, kGoaway = 7;
  constexpr uint8_t kEndStream = 1, kEndHeaders = 4;
  const Bytes settings = frame(kSettings, 0, 0, {});
  const Bytes status200 = frame(kHeaders, kEndHeaders, 1, {0x88});  // HPACK static ":status: 200"
  // This is a literal header field with the indexed name :status and the value "100", so it forms
  // an informational head that must be skipped.
  const Bytes continue100 = frame(kHeaders, kEndHeaders, 1, {0x08, 0x03, '1', '0', '0'});
  struct Case {
    const char* name;
    Bytes wire;
    int status;
    size_t body;
    bool ended;
    std::string error_part;
  } cases[] = {
      {"answer in two chunks", join({settings, status200, frame(kData, 0, 1, Bytes(5, 1)), frame(kData, kEndStream, 1, Bytes(7, 2))}),
       200, 12, true, ""},
      {"404 without a body", join({settings, frame(kHeaders, kEndHeaders | kEndStream, 1, {0x8d})}), 404, 0, true, ""},
      {"1xx head skipped", join({settings, continue100, status200, frame(kData, kEndStream, 1, {})}), 200, 0, true, ""},
      {"reset after the head", join({settings, status200, frame(kRst, 0, 1, {0, 0, 0, 2})}), 200, 0, false,
       "reset by server: INTERNAL_ERROR"},
      {"refused by GOAWAY", join({settings, frame(kGoaway, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0})}), 0, 0, false,
       "REFUSED_STREAM"},
      {"refused stream", join({settings, frame(kRst, 0, 1, {0, 0, 0, 7})}), 0, 0, false, "REFUSED_STREAM"},
      {"no preface", status200, 0, 0, false, ""},
  };
  for (const auto& c : cases) {
    const h2::FedResult r = h2::feed_server_bytes(c.wire);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body_bytes, c.body) << c.name;
    EXPECT_EQ(r.ended, c.ended) << c.name;
    // An empty error_part matches any error, because find("") returns 0. Those cases are checked
    // only on status, body and end.
    EXPECT_NE(r.error.find(c.error_part), std::string::npos) << c.name << ": " << r.error;
    // Only a refusal says the request was not processed, so that it may go out again.
    EXPECT_EQ(h2::not_processed(r.error), c.error_part == "REFUSED_STREAM") << c.name << ": " << r.error;
  }
}

// --- the LiveDoh transport ---------------------------------------------------------------------

class DohTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.table().add("a.example", kTypeA, testing::dns_reply_a("a.example", {192, 0, 2, 1}));
  }

  // Each call replaces wake_rx, so only the newest transport's wakes are waited on.
  std::unique_ptr<transport_live::LiveDoh> make(CoreConfig cfg) {
    auto [tx, rx] = channel::open_wake();
    wake_rx = std::move(rx);
    return std::make_unique<transport_live::LiveDoh>(cfg, delegate, tx);
  }

  // Polls until `n` answers or failures arrived (a 30 s guard against hangs).
  std::vector<TransportEvent> collect(Transport& t, size_t n) {
    std::vector<TransportEvent> all;
    size_t results = 0;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (results < n && std::chrono::steady_clock::now() < give_up) {
      wake_rx.recv_timeout(100);
      for (auto& e : t.poll(0)) {
        if (e.as_answer() || e.as_failed()) ++results;
        all.push_back(std::move(e));
      }
    }
    return all;
  }

  static size_t connected(const std::vector<TransportEvent>& evs) {
    size_t n = 0;
    for (const auto& e : evs) n += e.as_connected() ? 1 : 0;
    return n;
  }

  DohServer server{server_options()};
  std::shared_ptr<SigningDelegate> delegate = std::make_shared<SigningDelegate>(pki().client_ecdsa.key_der);
  channel::WakeReceiver wake_rx;
};

TEST_F(DohTransportTest, TenQueriesShareOneDialAndTheAnswersKeepTheirIds) {
  auto t = make(client_config(server.port()));
  for (uint64_t id = 1; id <= 10; ++id) {
    t->send(id, testing::dns_query(static_cast<uint16_t>(0x1230 + id), "a.example", kTypeA), 0);
  }
  auto events = collect(*t, 10);
  size_t answers = 0;
  for (const auto& e : events) {
    if (const auto* a = e.as_answer()) {
      ++answers;
      ASSERT_GE(a->bytes.size(), 2u);
      // The first two bytes of a DNS message are its id in big-endian order. An answer to
      // transport id k must carry 0x1230 + k.
      EXPECT_EQ((a->bytes[0] << 8 | a->bytes[1]), static_cast<int>(0x1230 + a->id));
    }
  }
  EXPECT_EQ(answers, 10u);
  EXPECT_EQ(connected(events), 1u);
  EXPECT_EQ(t->dial_count(), 1u);
  EXPECT_EQ(server.stats().connections, 1u);
}

TEST_F(DohTransportTest, AClosedConnectionIsReplacedByTheNextQuery) {
  auto t = make(client_config(server.port()));
  t->send(1, testing::dns_query(1, "a.example", kTypeA), 0);
  auto events = collect(*t, 1);
  ASSERT_TRUE(events.back().as_answer());
  server.close_all();
  // The next acquire must see the ended connection; wait until the client has noticed.
  auto cached = t->dial_context()->peek_cached();
  ASSERT_TRUE(cached);
  ASSERT_TRUE(eventually([&] { return !cached->alive(); }));
  // This releases the test's own reference before the next query triggers a redial.
  cached.reset();
  t->send(2, testing::dns_query(2, "a.example", kTypeA), 0);
  auto more = collect(*t, 1);
  ASSERT_FALSE(more.empty());
  EXPECT_TRUE(more.back().as_answer());
  // One connection notice comes from each dial.
  EXPECT_EQ(connected(events) + connected(more), 2u);
  EXPECT_EQ(t->dial_count(), 2u);
  EXPECT_EQ(server.stats().connections, 2u);
}

TEST_F(DohTransportTest, FailuresCarryTheirClasses) {
  auto t = make(client_config(server.port()));
  struct Case {
    DohReply reply;
    TransportErrorClass cls;
  };
  DohReply s503, s504, reset, huge;
  s503.status = 503;
  s504.status = 504;
  reset.kind = DohReply::Kind::ResetStream;
  // 70,000 bytes is over the 65,535 body cap, so the failure is classed as Other.
  huge.body = filler(70'000);
  const Case cases[] = {{s503, TransportErrorClass::Other},
                        {s504, TransportErrorClass::Timeout},
                        {reset, TransportErrorClass::Other},
                        {huge, TransportErrorClass::Other}};
  // The transport ids run from 101 to 104, while every query reuses DNS id 1. Each failure must
  // carry its own transport id.
  uint64_t id = 100;
  for (const auto& c : cases) {
    server.script(c.reply);
    t->send(++id, testing::dns_query(1, "a.example", kTypeA), 0);
    auto events = collect(*t, 1);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), TransportEvent::failed(id, c.cls)) << id;
  }
  EXPECT_EQ(t->dial_count(), 1u);  // none of them retired the connection
}

TEST_F(DohTransportTest, AnEmptyDiscoveryDomainFailsEveryQueryButNotTheConnection) {
  CoreConfig cfg = client_config(server.port());
  // An empty host is an invalid authority, so each exchange fails on the client after the dial has
  // succeeded.
  cfg.discovery_domain.clear();
  auto t = make(cfg);
  for (uint64_t id = 1; id <= 3; ++id) t->send(id, testing::dns_query(1, "a.example", kTypeA), 0);
  auto events = collect(*t, 3);
  size_t failed = 0;
  for (const auto& e : events) {
    if (const auto* f = e.as_failed()) {
      ++failed;
      EXPECT_EQ(f->error_class, TransportErrorClass::Other);
    }
  }
  EXPECT_EQ(failed, 3u);
  EXPECT_EQ(t->dial_count(), 1u);
  ASSERT_TRUE(t->dial_context()->peek_cached());
  EXPECT_TRUE(t->dial_context()->peek_cached()->alive());
  // No request reached the server, because each query failed before its stream was opened.
  EXPECT_EQ(server.stats().requests, 0u);
}

TEST_F(DohTransportTest, CancelStopsTheQueryAndReleasesItsStream) {
  // On a fresh transport the query waits for the dial in a task of its own; once a connection
  // is cached the query goes straight onto it. Cancel must stop either.
  for (const bool warm : {false, true}) {
    SCOPED_TRACE(warm ? "on the cached connection" : "during the dial");
    auto t = make(client_config(server.port()));
    if (warm) {
      // A warm run first completes one query, so the cached connection is in place before the held
      // query is sent.
      t->send(9, testing::dns_query(9, "a.example", kTypeA), 0);
      ASSERT_TRUE(collect(*t, 1).back().as_answer());
    }
    const size_t before = server.stats().requests;
    DohReply held;
    held.hold = true;
    server.script(held);
    t->send(1, testing::dns_query(1, "a.example", kTypeA), 0);
    // In both runs the held request must reach the server, so that cancel meets an open stream
    // rather than a queued query.
    ASSERT_TRUE(server.wait_for_requests(before + 1));
    t->cancel(1, 0);
    auto cached = t->dial_context()->peek_cached();
    ASSERT_TRUE(cached);
    auto& h2 = *static_cast<doh::DohConnection&>(*cached).sender();
    EXPECT_TRUE(eventually([&] { return h2.open_streams() == 0; }));  // reset, not left open
    server.release_held();
    t->send(2, testing::dns_query(2, "a.example", kTypeA), 0);
    auto events = collect(*t, 1);
    for (const auto& e : events) {
      if (const auto* f = e.as_failed()) {
        // A cancelled query must not produce a failure event of its own, and only query 2 may be
        // answered.
        EXPECT_NE(f->id, 1u);
      }
      if (const auto* a = e.as_answer()) {
        EXPECT_EQ(a->id, 2u);
      }
    }
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().as_answer());
    // Even after a cancel, the connection is reused and no second dial happens.
    EXPECT_EQ(t->dial_count(), 1u);
  }
}

TEST_F(DohTransportTest, ReopenReleasesTheConnectionAndTheServerSeesItClose) {
  auto t = make(client_config(server.port()));
  t->send(1, testing::dns_query(1, "a.example", kTypeA), 0);
  ASSERT_TRUE(collect(*t, 1).back().as_answer());
  // After reopen, the server sees the connection closed, and the next query has to dial again.
  t->reopen(0);
  EXPECT_TRUE(server.wait_for([](const auto& s) { return s.open_connections == 0; }));
  t->send(2, testing::dns_query(2, "a.example", kTypeA), 0);
  ASSERT_TRUE(collect(*t, 1).back().as_answer());
  EXPECT_EQ(t->dial_count(), 2u);
}

TEST_F(DohTransportTest, AClientCertificateTheServerRefusesFailsTheQuery) {
  DohServerOptions o = server_options();
  // The server trusts only other_root, so the ECDSA client identity issued by the main root is
  // refused during the handshake.
  o.client_cas = {pki().other_root_der};
  DohServer strict(o);
  auto t = make(client_config(strict.port()));
  t->send(1, testing::dns_query(1, "a.example", kTypeA), 0);
  auto events = collect(*t, 1);
  ASSERT_FALSE(events.empty());
  ASSERT_TRUE(events.back().as_failed());
  EXPECT_EQ(strict.stats().requests, 0u);
}

// Counts the answers and failures among the events.
std::pair<size_t, size_t> outcomes(const std::vector<TransportEvent>& events) {
  size_t answers = 0, failures = 0;
  for (const auto& e : events) {
    answers += e.as_answer() ? 1 : 0;
    failures += e.as_failed() ? 1 : 0;
  }
  return {answers, failures};
}

TEST_F(DohTransportTest, ABurstOnANewConnectionKeepsWithinTheServersStreamLimit) {
  // A server that takes two streams at a time; a burst sent before its SETTINGS arrive, or
  // beyond them, would be refused.
  DohServerOptions o = server_options();
  // With a limit of 2 and a 5 ms delay, streams overlap. The client must wait for the server's
  // SETTINGS and then stay within the limit for all 20 queries.
  o.max_concurrent_streams = 2;
  DohServer narrow(o);
  narrow.table().add("a.example", kTypeA, testing::dns_reply_a("a.example", {192, 0, 2, 1}));
  DohReply slow;
  slow.delay = 5ms;  // keeps streams open side by side
  narrow.set_default_reply(slow);
  auto t = make(client_config(narrow.port()));
  for (uint64_t id = 1; id <= 20; ++id) t->send(id, testing::dns_query(static_cast<uint16_t>(id), "a.example", kTypeA), 0);
  EXPECT_EQ(outcomes(collect(*t, 20)), (std::pair<size_t, size_t>{20, 0}));
  // No refusals and at most two streams open at once show that the client respected the limit from
  // the first request onward.
  EXPECT_EQ(narrow.stats().refused_streams, 0u);
  EXPECT_LE(narrow.stats().most_concurrent_streams, 2u);
  EXPECT_EQ(t->dial_count(), 1u);
}

TEST_F(DohTransportTest, RefusedStreamsAreSentAgainOnTheSameConnection) {
  auto t = make(client_config(server.port()));
  DohReply refuse;
  refuse.kind = DohReply::Kind::RefuseStream;
  server.script(refuse);
  server.script(refuse);
  t->send(1, testing::dns_query(1, "a.example", kTypeA), 0);
  auto events = collect(*t, 1);
  ASSERT_FALSE(events.empty());
  EXPECT_TRUE(events.back().as_answer());
  // Two refusals are followed by a third try that is answered. The server counts refused streams
  // as requests too, which gives 3.
  EXPECT_EQ(server.stats().refused_streams, 2u);
  EXPECT_EQ(server.stats().requests, 3u);
  EXPECT_EQ(t->dial_count(), 1u);

  // A server that refuses everything: the query fails after a bounded number of tries.
  server.set_default_reply(refuse);
  t->send(2, testing::dns_query(2, "a.example", kTypeA), 0);
  events = collect(*t, 1);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), TransportEvent::failed(2, TransportErrorClass::Other));
  // Query 2 makes one first try and kUnprocessedRetries retries, and each is refused. These add 1
  // + kUnprocessedRetries to the two earlier refusals.
  EXPECT_EQ(server.stats().refused_streams, 2u + 1 + transport_live::kUnprocessedRetries);
}

TEST_F(DohTransportTest, StreamsCutOffByGoawayAreSentAgainOnANewConnection) {
  // Each connection takes two requests, then says GOAWAY: the rest of a burst was not processed
  // there and goes out again on the next connection.
  server.set_goaway_after(2);
  auto t = make(client_config(server.port()));
  for (uint64_t id = 1; id <= 4; ++id) t->send(id, testing::dns_query(static_cast<uint16_t>(id), "a.example", kTypeA), 0);
  EXPECT_EQ(outcomes(collect(*t, 4)), (std::pair<size_t, size_t>{4, 0}));
  EXPECT_GE(server.stats().connections, 2u);
  // Every dial reached the server, so the transport's dial count equals the server's connection
  // count.
  EXPECT_EQ(t->dial_count(), server.stats().connections);
}

// --- end to end through the core -------------------------------------------------------------

TEST(DohCoreEndToEnd, ATunnelQueryIsAnsweredOverDohAndTheAnswerIsCached) {
  DohServer server(server_options());
  server.table().add("e2e.example", kTypeA, testing::dns_reply_a("e2e.example", {192, 0, 2, 44}));
  // The public resolvers of the plain routes stay silent, and nothing answers DNS over QUIC or
  // plain UDP at the servers' address: only DNS over HTTPS can answer.
  auto silent = std::make_shared<testing::DnsTable>();
  testing::UdpDnsServer public_resolver(silent);
  public_resolver.set_silent(true);
  CoreConfig cfg = client_config(server.port());
  CoreSettings settings;
  settings.public_resolvers = {public_resolver.address()};
  auto delegate = std::make_shared<SigningDelegate>(pki().client_ecdsa.key_der);
  Core core(cfg, delegate, settings);

  const auto client = testing::endpoint("10.0.0.2", 40000);
  const auto dns = testing::endpoint("10.255.255.254", 53);
  auto ask = [&](uint16_t txid) -> std::optional<testing::UdpReply> {
    const Bytes query = testing::dns_query(txid, "e2e.example", kTypeA);
    const size_t before = delegate->packets().size();
    core.submit_packet(testing::udp_packet(client, dns, query));
    // The reply is the packet that makes the delegate's packet list grow past its length before
    // submission. A 30-second timeout yields nullopt instead of hanging.
    if (!eventually([&] { return delegate->packets().size() > before; }, 30s)) return std::nullopt;
    auto reply = testing::read_udp_packet(delegate->packets().back());
    if (reply) {
      EXPECT_TRUE(dns::response_matches_query(reply->payload, query));
    }
    return reply;
  };

  // The engine may send its own probes over the same connection; count the tunnel's name.
  auto asked = [&] {
    size_t n = 0;
    for (const auto& r : server.requests()) {
      auto q = testing::dns_question(r.body);
      n += q && q->first == "e2e.example" ? 1 : 0;
    }
    return n;
  };
  auto first = ask(0x5151);
  ASSERT_TRUE(first);
  EXPECT_EQ(dns::first_a_record(first->payload), (std::array<uint8_t, 4>{192, 0, 2, 44}));
  EXPECT_EQ(asked(), 1u);
  // with_inner reads the engine counter, which shows that the answer was served over DoH.
  const uint64_t answered =
      api::CoreAccess::with_inner(core, [](api::Inner& in) { return in.engine.counter("answered.doh"); });
  EXPECT_GE(answered, 1u);

  // The same question again comes from the cache: the server sees no second request for it.
  auto second = ask(0x5252);
  ASSERT_TRUE(second);
  EXPECT_EQ(dns::first_a_record(second->payload), (std::array<uint8_t, 4>{192, 0, 2, 44}));
  EXPECT_EQ(asked(), 1u);
  // The core is shut down before its local server and resolver go out of scope.
  core.shutdown();
}

}  // namespace
}  // namespace norvale
