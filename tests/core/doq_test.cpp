// DNS over QUIC client against the loopback DoQ test server: framing, scripted replies, the
// handshake's failures and their classes, 0-RTT on resumption (accepted and refused), endpoint
// sharing per address family, closes and cancellation.
#include "doq.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "channel.h"
#include "runtime_asio.h"
#include "support/dns_table.h"
#include "support/doq_server.h"
#include "support/eventually.h"
#include "support/spawn_future.h"
#include "support/eventually.h"
#include "support/signing_delegate.h"
#include "support/test_pki.h"
#include "tls.h"
#include "transport.h"

namespace norvale::doq {
namespace {

using namespace std::chrono_literals;
using testing::DoqReply;
using testing::DoqServer;
using testing::DoqServerOptions;
using testing::DoqServerStats;
using testing::eventually;
using testing::eventually;
using testing::Issued;
using testing::TestPki;

constexpr uint16_t kTypeA = 1;

// Runs one coroutine to completion from the plain test thread. It spawns the awaitable on a fresh
// strand of the shared runtime and blocks on the future, so the tests below can call asynchronous
// client code as if it were synchronous.
template <typename T>
T run(std::function<asio::awaitable<T>()> body) {
  return testing::spawn_future(asio::make_strand(runtime::handle()), body()).get();
}

netaddr::SocketAddr addr_of(const DoqServer& server) {
  return *netaddr::parse_socket_addr(server.address().find(':') != std::string::npos
                                     ? "[" + server.address() + "]:" + std::to_string(server.port())
                                     : server.address() + ":" + std::to_string(server.port()));
}

// With no certificate given, the server presents the test PKI's regular server certificate. A
// certificate passed in replaces both the chain and its key together, so they always match. Client
// certificates are checked against the test root.
DoqServerOptions server_options(const std::string& address = "127.0.0.1", const Issued* cert = nullptr) {
  const auto& pki = TestPki::get();
  DoqServerOptions o;
  o.cert_chain = {(cert != nullptr ? *cert : pki.server).cert_der};
  o.key = (cert != nullptr ? *cert : pki.server).key_der;
  o.client_cas = {pki.root_der};
  o.address = address;
  return o;
}

class DoqTest : public ::testing::Test {
 protected:
  // The TLS config is built from the fixture's current `delegate` and `beacon` members. A test
  // that replaces those members before calling this gets a config that signs with, and reports
  // failures to, the new pair. A build failure is recorded as a non-fatal failure, and the null
  // result makes the later dial fail visibly.
  tls::ClientConfigPtr config(const Bytes& client_cert) {
    CoreConfig cfg;
    cfg.ca_certs_der = {TestPki::get().root_der};
    cfg.client_cert_der = client_cert;
    auto built = tls::client_tls_config(tls::Credentials{cfg.ca_certs_der, cfg.client_cert_der}, delegate, "doq", beacon);
    EXPECT_TRUE(built) << built.error();
    return built ? *built : nullptr;
  }
  // This is the default identity for dials: the test PKI's ECDSA client certificate.
  tls::ClientConfigPtr config() { return config(TestPki::get().client_ecdsa.cert_der); }

  // A dial's outcome, spelled out for the checks below.
  struct Dialed {
    dial::ConnPtr conn;  // null when the dial failed
    std::string error;
  };
  // Performs a single `connect_one` on the runtime and folds its outcome into `Dialed`. Either
  // `conn` is set and `error` is empty, or `conn` is null and `error` holds the dial's
  // description.
  Dialed connect(DoqClient& client, const DoqServer& server, tls::ClientConfigPtr tls) {
    const netaddr::SocketAddr addr = addr_of(server);
    auto out = run<dial::Outcome>([&]() { return client.connect_one(addr, tls); });
    if (!out) return {nullptr, out.error()};
    return {*out, {}};
  }
  // Because `run` blocks until the coroutine ends, the lambda can safely capture `conn` and
  // `query` by reference.
  static Expected<Bytes> exchange(const dial::ConnPtr& conn, Bytes query) {
    return run<Expected<Bytes>>([&]() { return conn->exchange(std::move(query)); });
  }
  // The connection must come from a `DoqClient` dial. The cast reaches the QUIC connection so that
  // tests can read handshake, early-data and close-text state.
  static quic::Connection& quic_of(const dial::ConnPtr& conn) { return static_cast<DoqConnection&>(*conn).quic(); }

  // The handshake tests replace this member per case. Every config built afterwards uses the new
  // signer.
  std::shared_ptr<testing::SigningDelegate> delegate =
      std::make_shared<testing::SigningDelegate>(TestPki::get().client_ecdsa.key_der);
  // This is passed into every TLS config. Its `failed` flag is the second argument to
  // `classify_transport_error`, which tells a keystore failure apart from other handshake errors.
  std::shared_ptr<SignFailBeacon> beacon = std::make_shared<SignFailBeacon>();
};

TEST_F(DoqTest, ExchangesQueriesOnOneConnectionWithOneStreamEach) {
  DoqServer server(server_options());
  const Bytes answer = testing::dns_reply_a("example.test", {192, 0, 2, 1});
  server.table().add("example.test", kTypeA, answer);
  DoqClient client;
  auto conn = connect(client, server, config());
  ASSERT_TRUE(conn.conn) << conn.error;
  EXPECT_FALSE(quic_of(conn.conn).early_data_attempted()) << "no ticket yet";
  EXPECT_TRUE(quic_of(conn.conn).handshake_completed());

  const Bytes query = testing::dns_query(0, "example.test", kTypeA);
  auto out = exchange(conn.conn, query);
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(*out, answer) << "passed on as received, id 0 included";

  // 64 queries in flight at once share the connection, each on its own stream.
  std::vector<std::future<Expected<Bytes>>> futures;
  // Each exchange gets its own strand, so all 64 are in flight together rather than queued behind
  // one another.
  for (int i = 0; i < 64; ++i) {
    futures.push_back(testing::spawn_future(asio::make_strand(runtime::handle()), conn.conn->exchange(query)));
  }
  for (auto& f : futures) {
    auto r = f.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, answer);
  }
  const auto reqs = server.requests();
  // The expected 65 requests are the single query above plus the 64 concurrent ones.
  ASSERT_EQ(reqs.size(), 65u);
  std::set<int64_t> streams;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.connection, 1u);
    EXPECT_EQ(r.raw, *frame_query(query)) << "2-byte length, then the query, then FIN";
    EXPECT_EQ(r.client_cert_der, TestPki::get().client_ecdsa.cert_der);
    streams.insert(r.stream_id);
  }
  // Sixty-five distinct stream ids prove that no two queries shared a stream, even though all of
  // them shared connection 1.
  EXPECT_EQ(streams.size(), 65u);
  EXPECT_EQ(server.stats().connections, 1u);
  EXPECT_EQ(server.connections().at(0).client_sig_scheme, std::optional<uint16_t>(0x0403));
}

TEST_F(DoqTest, ScriptedRepliesGiveAnswersOrClassifiedFailures) {
  DoqServer server(server_options());
  DoqClient client;
  auto conn = connect(client, server, config());
  ASSERT_TRUE(conn.conn) << conn.error;
  // Builds a scripted server reply of the given kind. The optional setter fills in the fields that
  // this kind reads, such as `message`, `raw` or `error_code`.
  auto reply = [](DoqReply::Kind kind, std::function<void(DoqReply&)> set = {}) {
    DoqReply r;
    r.kind = kind;
    if (set) set(r);
    return r;
  };
  // An empty `answer` means the case must fail. `cls` is left at its default in every case below,
  // so every failing case expects the Other class.
  struct Case {
    const char* name;
    DoqReply reply;
    std::optional<Bytes> answer;
    TransportErrorClass cls = TransportErrorClass::Other;
  };
  // In the raw case {0, 2, 0xAB, 0xCD, 0xEE, 0xFF}, the first two bytes announce a length of 2.
  // The answer is therefore 0xAB 0xCD, and the trailing two bytes are ignored. A raw reply of just
  // {0} never completes the 2-byte prefix, so it must fail.
  const std::vector<Case> cases = {
      {"zero-length response", reply(DoqReply::Kind::Answer, [](DoqReply& r) { r.message = Bytes{}; }), Bytes{}},
      {"length prefix without its message",
       reply(DoqReply::Kind::LengthOnly, [](DoqReply& r) { r.message = Bytes(40, 7); }), std::nullopt},
      {"one byte of the prefix", reply(DoqReply::Kind::Raw, [](DoqReply& r) { r.raw = {0}; }), std::nullopt},
      {"bytes beyond the announced length are not read",
       reply(DoqReply::Kind::Raw, [](DoqReply& r) { r.raw = {0, 2, 0xAB, 0xCD, 0xEE, 0xFF}; }), Bytes{0xAB, 0xCD}},
      {"stream reset", reply(DoqReply::Kind::ResetStream, [](DoqReply& r) { r.error_code = 3; }), std::nullopt},
  };
  const Bytes query = testing::dns_query(0, "example.test", kTypeA);
  // All cases reuse one connection, so each case also proves that the failure before it left the
  // connection usable. Each case scripts the reply to the next request.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server.script(k.reply);
    auto out = exchange(conn.conn, query);
    // Success must match the expectation exactly. The zero-length case expects success with empty
    // bytes, not a failure.
    EXPECT_EQ(out.ok(), k.answer.has_value());
    if (out.ok() && k.answer) {
      EXPECT_EQ(*out, *k.answer);
    }
    if (!k.answer) {
      EXPECT_FALSE(out.error().empty());
      // `false` is passed because no signing took place here, so no failure can be put down to the
      // keystore.
      EXPECT_EQ(classify_transport_error(out.error(), false), k.cls) << out.error();
    }
    EXPECT_TRUE(conn.conn->alive()) << "a stream failure leaves the connection usable";
  }

  // The server closing the connection fails the query in flight and kills the connection.
  server.script(reply(DoqReply::Kind::CloseConnection, [](DoqReply& r) { r.error_code = 4; }));
  // A connection-level close, unlike the stream failures above, must fail the query. Its error
  // text must carry the application error code.
  auto out = exchange(conn.conn, query);
  EXPECT_FALSE(out.ok());
  EXPECT_NE(out.error().find("application error 0x4"), std::string::npos) << out.error();
  EXPECT_FALSE(conn.conn->alive());
  // A further query on the dead connection fails at once with the same description.
  auto again = exchange(conn.conn, query);
  // The dead connection keeps the first close's description and reports it again, rather than
  // producing a new error.
  EXPECT_EQ(again.error(), out.error());
}

TEST_F(DoqTest, AQueryTooLongForTheLengthPrefixFailsWithoutTouchingTheConnection) {
  DoqServer server(server_options());
  server.table().add("example.test", kTypeA, testing::dns_reply_a("example.test", {192, 0, 2, 1}));
  DoqClient client;
  auto conn = connect(client, server, config());
  ASSERT_TRUE(conn.conn) << conn.error;

  // The framed size is 65,537, which is 65,535 bytes of query plus the 2-byte length prefix. A
  // 65,536-byte query cannot be described by a 16-bit length, so `frame_query` gives nothing for
  // it or anything longer.
  EXPECT_TRUE(frame_query(Bytes(65'535, 0)).has_value());
  EXPECT_EQ(frame_query(Bytes(65'535, 0))->size(), 65'537u);
  for (size_t size : {size_t{65'536}, size_t{65'537}, size_t{70'000}}) {
    SCOPED_TRACE(size);
    EXPECT_FALSE(frame_query(Bytes(size, 0)).has_value());
    // Each oversized exchange must fail with the Other class on the live connection.
    auto out = exchange(conn.conn, Bytes(size, 0));
    EXPECT_FALSE(out.ok());
    EXPECT_EQ(classify_transport_error(out.error(), false), TransportErrorClass::Other) << out.error();
  }
  // Nothing reached the server, and the shared connection still carries queries.
  auto ok = exchange(conn.conn, testing::dns_query(0, "example.test", kTypeA));
  EXPECT_TRUE(ok.ok()) << ok.error();
  // Only the one valid query arrived, and none of the oversized ones produced a protocol error on
  // the server.
  EXPECT_EQ(server.stats().requests, 1u);
  EXPECT_EQ(server.stats().protocol_errors, 0u);
  EXPECT_TRUE(conn.conn->alive());
}

// Each case gets its own server, beacon, delegate and client, so one handshake failure cannot
// affect the next.
TEST_F(DoqTest, HandshakeFailuresAreDescribedForTheirClass) {
  const auto& pki = TestPki::get();
  struct Case {
    const char* name;
    const Issued* server_cert;
    testing::ClientCertMode mode;
    bool client_has_cert;
    bool host_refuses_to_sign;
    TransportErrorClass cls;
    // Every case listed here has `dial_fails` set. Only the else branch below runs for now; the
    // other branch covers a server that closes after the client finishes.
    bool dial_fails;  // else the client's handshake completes and the server closes after
  };
  const Case cases[] = {
      {"server under another root", &pki.server_other_root, testing::ClientCertMode::Require, true, false,
       TransportErrorClass::Cert, true},
      {"expired server certificate", &pki.server_expired, testing::ClientCertMode::Require, true, false,
       TransportErrorClass::Cert, true},
      {"host keystore refuses to sign", &pki.server, testing::ClientCertMode::Require, true, true,
       TransportErrorClass::SignFail, true},
      // Without a certificate the host is still asked to sign (with RSA-PSS, which its ECDSA key
      // cannot): the failure is the keystore's, as for a device that has not enrolled yet.
      {"no client certificate for a server that requires one", &pki.server, testing::ClientCertMode::Require,
       false, false, TransportErrorClass::SignFail, true},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    DoqServerOptions o = server_options("127.0.0.1", k.server_cert);
    o.client_cert = k.mode;
    DoqServer server(o);
    // The beacon and delegate are replaced before `config()` reads them. This keeps one case's
    // sign failure out of the next case's classification.
    beacon = std::make_shared<SignFailBeacon>();
    // The case flag chooses between the client's ECDSA key and an empty key for the signer.
    delegate = std::make_shared<testing::SigningDelegate>(k.host_refuses_to_sign ? Bytes{} : pki.client_ecdsa.key_der);
    DoqClient client;
    auto conn = connect(client, server, config(k.client_has_cert ? pki.client_ecdsa.cert_der : Bytes{}));
    std::string error = conn.error;
    if (!k.dial_fails) {
      ASSERT_TRUE(conn.conn) << conn.error;
      auto out = exchange(conn.conn, testing::dns_query(0, "example.test", kTypeA));
      EXPECT_FALSE(out.ok());
      error = out.error();
      EXPECT_FALSE(conn.conn->alive());
    } else {
      EXPECT_FALSE(conn.conn);
    }
    // The class comes from the error text together with the beacon's flag. The flag is what lets
    // the keystore cases come out as SignFail.
    EXPECT_EQ(classify_transport_error(error, beacon->failed.load()), k.cls) << error;
    // Whatever went wrong, no query may reach the server during a failed handshake.
    EXPECT_EQ(server.stats().requests, 0u);
  }
}

// Without a certificate the client's flight holds one empty certificate entry and, when the host
// signs, a CertificateVerify with its RSA-PSS signature (the server refuses the empty entry); a
// host that cannot sign fails the dial as a keystore failure before the flight leaves.
TEST_F(DoqTest, WithoutACertificateOneEmptyEntryAndTheHostsSignature) {
  const auto& pki = TestPki::get();
  const Bytes one_empty_entry = {11, 0, 0, 9, 0, 0, 0, 5, 0, 0, 0, 0, 0};
  // The test runs once with a host that refuses to sign and once with a host that signs.
  for (const bool host_signs : {false, true}) {
    SCOPED_TRACE(host_signs ? "host signs" : "host refuses");
    DoqServer server(server_options());
    beacon = std::make_shared<SignFailBeacon>();
    // An RSA key is used when the host signs, because the scheme requested (checked below) is
    // RSA-PSS.
    delegate = std::make_shared<testing::SigningDelegate>(host_signs ? pki.client_rsa.key_der : Bytes{});
    DoqClient client;
    auto conn = connect(client, server, config(Bytes{}));
    // The host is asked to sign exactly once in both runs, even though no certificate is
    // configured.
    ASSERT_EQ(delegate->sign_calls().size(), 1u);
    EXPECT_EQ(delegate->sign_calls()[0].scheme, SigScheme::RsaPssSha256);
    // The dial is a SignFail exactly when the host refused. When the host did sign, the failure
    // comes from the server refusing the empty entry.
    EXPECT_EQ(classify_transport_error(conn.error, beacon->failed.load()) == TransportErrorClass::SignFail, !host_signs)
        << conn.error;
    if (!host_signs) {
      EXPECT_FALSE(conn.conn);
      // When the host refuses, nothing from the client's flight reaches the server. The dial fails
      // before the flight is sent.
      EXPECT_TRUE(server.connections().at(0).client_handshake_messages.empty());
      continue;
    }
    // The recorded messages are read only after the server has counted its handshake failure, so
    // the client's flight is complete by then.
    ASSERT_TRUE(server.wait_for([](const DoqServerStats& s) { return s.handshake_failures == 1; })) << conn.error;
    const auto messages = server.connections().at(0).client_handshake_messages;
    // The server records the client's flight in order: the certificate message first, then the
    // signature message.
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], one_empty_entry);
    const Bytes& verify = messages[1];
    ASSERT_GT(verify.size(), 8u);
    EXPECT_EQ(verify[0], 15);
    EXPECT_EQ(verify[4], 0x08);
    EXPECT_EQ(verify[5], 0x04);
    // The two bytes at offsets 6 and 7 must give the length of everything after the first 8 bytes.
    // For example, a 264-byte message must carry 256 there.
    EXPECT_EQ((size_t{verify[6]} << 8 | verify[7]), verify.size() - 8);
  }
}

TEST_F(DoqTest, ResumedConnectionsSendTheirFirstQueryAsEarlyData) {
  // The test runs once with the server accepting early data and once with it refusing.
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "server accepts early data" : "server refuses early data");
    DoqServer server(server_options());
    const Bytes answer = testing::dns_reply_a("example.test", {192, 0, 2, 1});
    server.table().add("example.test", kTypeA, answer);
    const Bytes query = testing::dns_query(0, "example.test", kTypeA);
    DoqClient client;
    auto tls = config();
    {
      auto first = connect(client, server, tls);
      ASSERT_TRUE(first.conn) << first.error;
      ASSERT_TRUE(exchange(first.conn, query).ok());
      // The test waits until a ticket has been issued before closing. Without the ticket, the
      // second dial would have nothing to resume and could not try early data.
      ASSERT_TRUE(server.wait_for([](const DoqServerStats& s) { return s.tickets >= 1; }));
      first.conn->close("reopen");
      ASSERT_TRUE(eventually([&] { return !first.conn->alive(); }));
    }
    server.set_accept_early_data(accept);
    // On loopback the handshake could finish before the queries are written; withholding the
    // server's first flight until they have arrived keeps them inside the handshake.
    server.withhold_flights();
    // Flights are withheld and the old connection is confirmed closed before the second dial. That
    // way the close checks below read the finished first connection.
    ASSERT_TRUE(server.wait_for([](const DoqServerStats& s) { return s.open_connections == 0; }));
    EXPECT_EQ(server.connections().at(0).peer_close_reason, "reopen");
    EXPECT_EQ(server.connections().at(0).peer_close_code, std::optional<uint64_t>(0));

    // Several queries before the handshake has finished: all go as 0-RTT.
    auto second = connect(client, server, tls);
    ASSERT_TRUE(second.conn) << second.error;
    // The client tried early data because the first connection left a ticket behind.
    EXPECT_TRUE(quic_of(second.conn).early_data_attempted());
    std::vector<std::future<Expected<Bytes>>> futures;
    // Three exchanges are started while the handshake is held open, each on its own strand, so all
    // three are written before it finishes.
    for (int i = 0; i < 3; ++i) {
      futures.push_back(testing::spawn_future(asio::make_strand(runtime::handle()), second.conn->exchange(query)));
    }
    // Accepted early data is read while the first flight is withheld; refused early data is
    // dropped unread and sent again after the handshake.
    if (accept) {
      // This wait happens only when the server accepts early data. When it refuses, the queries
      // are not read until after the handshake, so waiting for them here would never succeed.
      ASSERT_TRUE(server.wait_for([](const DoqServerStats& s) { return s.early_requests == 3; }));
    }
    // Releasing the withheld flights lets the handshake finish. All three futures can then
    // complete.
    server.release_flights();
    for (auto& f : futures) {
      auto out = f.get();
      ASSERT_TRUE(out.ok()) << out.error();
      EXPECT_EQ(*out, answer);
    }
    // The QUIC connection reports rejection exactly when the server refused early data.
    EXPECT_EQ(quic_of(second.conn).early_data_rejected(), !accept);
    // Early queries can be answered before the server has the client's Finished.
    ASSERT_TRUE(server.wait_for([](const DoqServerStats& s) { return s.handshakes == 2; }));
    const auto conns = server.connections();
    ASSERT_EQ(conns.size(), 2u);
    EXPECT_TRUE(conns[1].resumed);
    EXPECT_EQ(conns[1].early_data_accepted, accept);
    const auto reqs = server.requests();
    // The four requests are the first connection's query plus the three early ones. The loop below
    // skips index 0, the first connection's request.
    ASSERT_EQ(reqs.size(), 4u);
    for (size_t i = 1; i < reqs.size(); ++i) {
      EXPECT_EQ(reqs[i].connection, 2u);
      EXPECT_EQ(reqs[i].early, accept) << "refused early data is sent again after the handshake";
      EXPECT_EQ(reqs[i].raw, *frame_query(query));
    }
  }
}

TEST_F(DoqTest, OneEndpointPerAddressFamilyUntilTheyAreClosed) {
  DoqServer v4a(server_options("127.0.0.1"));
  DoqServer v4b(server_options("127.0.0.1"));
  DoqServer v6(server_options("::1"));
  DoqClient client;
  auto tls = config();
  const Bytes query = testing::dns_query(0, "example.test", kTypeA);

  // The IPv6 dial comes first, so the only socket bound so far is the IPv6 one. Here
  // `endpoint(true)` names the IPv6 endpoint, as the `local_address` check below confirms.
  auto a = connect(client, v6, tls);
  ASSERT_TRUE(a.conn) << a.error;
  EXPECT_EQ(client.sockets_bound(), 1u);
  EXPECT_TRUE(client.endpoint(true));
  EXPECT_FALSE(client.endpoint(false));
  // Three IPv4 dials are made to two servers, two of them to the same server. All three must share
  // the single IPv4 socket.
  auto b = connect(client, v4a, tls);
  auto c = connect(client, v4b, tls);
  auto d = connect(client, v4a, tls);
  ASSERT_TRUE(b.conn && c.conn && d.conn);
  EXPECT_EQ(client.sockets_bound(), 2u) << "one socket per family, shared";
  for (const auto* conn : {&a.conn, &b.conn, &c.conn, &d.conn}) EXPECT_TRUE(exchange(*conn, query).ok());
  EXPECT_TRUE(client.endpoint(true)->local_address().ip.v6);
  // A non-zero local port shows that the shared IPv4 endpoint is actually bound.
  EXPECT_NE(client.endpoint(false)->local_address().port, 0);

  // Closing the endpoints ends every connection on them; the next dial binds anew.
  client.close_endpoints("rebuild");
  for (const auto* conn : {&a.conn, &b.conn, &c.conn, &d.conn}) {
    ASSERT_TRUE(eventually([&] { return !(*conn)->alive(); }));
    EXPECT_EQ(quic_of(*conn).close_text(), "connection closed: rebuild");
  }
  EXPECT_FALSE(client.endpoint(false));
  ASSERT_TRUE(v4a.wait_for([](const DoqServerStats& s) { return s.open_connections == 0; }));
  EXPECT_EQ(v4a.connections().at(0).peer_close_reason, "rebuild");
  auto e = connect(client, v4a, tls);
  ASSERT_TRUE(e.conn) << e.error;
  EXPECT_TRUE(exchange(e.conn, query).ok());
  // The count of 3 is the original two sockets plus the IPv4 socket bound again by this dial.
  EXPECT_EQ(client.sockets_bound(), 3u);
}

TEST_F(DoqTest, ASocketThatCannotBeBoundIsReported) {
  // Hold a loopback port so that the client's bind to it fails.
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  DoqClient::Options o;
  // The client is told to bind its IPv4 socket to the held port, so its bind must fail.
  o.bind_v4 = netaddr::parse_socket_addr("127.0.0.1:" + std::to_string(ntohs(sa.sin_port)));
  DoqClient client(o);
  DoqServer server(server_options());
  auto out = connect(client, server, config());
  ::close(fd);
  EXPECT_FALSE(out.conn);
  // The dial's error must start with "bind: ", which this prefix check on `rfind` with start 0
  // confirms.
  EXPECT_EQ(out.error.rfind("bind: ", 0), 0u) << out.error;
  // A failed bind must not count as a bound socket.
  EXPECT_EQ(client.sockets_bound(), 0u);
}

TEST_F(DoqTest, AConnectionDiesOfIdlenessOrAPeerClose) {
  DoqServer server(server_options());
  // The server's 200ms idle timeout is short enough for the idle connection to die within
  // `eventually`'s wait.
  server.set_idle_timeout(200ms);
  DoqClient client;
  auto tls = config();
  auto idle = connect(client, server, tls);
  ASSERT_TRUE(idle.conn) << idle.error;
  ASSERT_TRUE(eventually([&] { return !idle.conn->alive(); }));
  EXPECT_NE(quic_of(idle.conn).close_text().find("idle"), std::string::npos) << quic_of(idle.conn).close_text();

  // The timeout is raised again so that the second connection dies from the explicit close below
  // and not from idleness.
  server.set_idle_timeout(30s);
  auto closed = connect(client, server, tls);
  ASSERT_TRUE(closed.conn) << closed.error;
  // The test waits for the server's second handshake, so that `close_all` reaches the second
  // connection.
  ASSERT_TRUE(server.wait_for([](const DoqServerStats& s) { return s.handshakes == 2; }));
  server.close_all(testing::kDoqInternalError, "bye");
  ASSERT_TRUE(eventually([&] { return !closed.conn->alive(); }));
  // The peer's close is described with its application error code and the reason "bye" in
  // parentheses.
  EXPECT_EQ(quic_of(closed.conn).close_text(), "connection closed by peer: application error 0x1 (bye)");
}

TEST_F(DoqTest, QueriesWaitForStreamCreditAndCancelledOnesResetTheirStream) {
  DoqServerOptions o = server_options();
  // The server allows only two streams at a time, so queries beyond that must wait for stream
  // credit.
  o.max_streams = 2;
  DoqServer server(o);
  server.table().add("example.test", kTypeA, testing::dns_reply_a("example.test", {192, 0, 2, 1}));
  DoqClient client;
  auto conn = connect(client, server, config());
  ASSERT_TRUE(conn.conn) << conn.error;
  const Bytes query = testing::dns_query(0, "example.test", kTypeA);

  // A held query is cancelled: its stream is reset and the connection goes on.
  DoqReply held;
  held.hold = true;
  server.script(held);
  asio::cancellation_signal cancel;
  auto strand = asio::make_strand(runtime::handle());
  // The held exchange is tied to a cancellation signal. Emitting the signal later cancels it.
  auto cancelled = testing::spawn_future(strand, conn.conn->exchange(query), cancel.slot());
  // The test waits until the server has the held request, so the cancellation hits an open stream
  // rather than a query not yet sent.
  ASSERT_TRUE(server.wait_for_requests(1));
  // The signal is emitted on the strand that runs the exchange rather than from the test thread,
  // because asio cancellation signals are not thread-safe.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_EQ(cancelled.get().error(), "cancelled");

  // Ten queries with two streams allowed at a time all get their answers.
  std::vector<std::future<Expected<Bytes>>> futures;
  // Ten concurrent queries against a two-stream limit. Most of them must wait for credit before
  // they are sent.
  for (int i = 0; i < 10; ++i) {
    futures.push_back(testing::spawn_future(asio::make_strand(runtime::handle()), conn.conn->exchange(query)));
  }
  for (auto& f : futures) {
    auto r = f.get();
    EXPECT_TRUE(r.ok()) << r.error();
  }
  EXPECT_TRUE(conn.conn->alive());
  // The 11 requests are the held and cancelled query plus the ten that followed.
  EXPECT_EQ(server.stats().requests, 11u);
}

}  // namespace
}  // namespace norvale::doq

// ---------------------------------------------------------------------------------------------
// Through LiveDoq, as the engine drives it.

namespace norvale::doq {
namespace {

using testing::eventually;

using testing::eventually;

// These tests drive the DoQ client through `LiveDoq`'s send, poll, reopen and cancel calls instead
// of calling the client directly.
class LiveDoqTest : public DoqTest {
 protected:
  // One query answered on a first connection, which leaves a ticket; then a reopen closes it.
  void answerOnceThenReopen(transport_live::LiveDoq& doq, const DoqServer& server) {
    // The first query on a new `LiveDoq` dials, so two events are expected: Connected, then the
    // answer for id 1.
    doq.send(1, testing::dns_query(0x1111, "example.test", kTypeA), 0);
    ASSERT_NE(answer_for(collect(doq, 2), 1), nullptr);
    ASSERT_TRUE(server.wait_for([](const DoqServerStats& s) { return s.tickets >= 1; }));
    // The reopen must produce exactly one Closed event marked as requested. The server must also
    // see the connection closed before the caller goes on.
    doq.reopen(0);
    auto closed = collect(doq, 1);
    ASSERT_EQ(closed.size(), 1u);
    ASSERT_NE(closed[0].as_closed(), nullptr);
    EXPECT_TRUE(closed[0].as_closed()->requested);
    ASSERT_TRUE(server.wait_for([](const DoqServerStats& s) { return s.open_connections == 0; }));
  }

  // The anycast list follows the order of the servers given, which the dial-order tests rely on.
  // The wake receiver and a raw pointer to the protocol are kept for polling and for socket
  // checks. The pointer is valid as long as the returned `LiveDoq` is alive.
  std::unique_ptr<transport_live::LiveDoq> make(const std::vector<const DoqServer*>& servers,
                                                transport_live::LiveOptions options = {}) {
    CoreConfig cfg;
    cfg.ca_certs_der = {TestPki::get().root_der};
    cfg.client_cert_der = TestPki::get().client_ecdsa.cert_der;
    for (const auto* s : servers) cfg.anycast_servers.push_back(netaddr::to_string(addr_of(*s)));
    auto [tx, rx] = channel::open_wake();
    wake_rx = std::move(rx);
    auto protocol = std::make_unique<DoqProtocol>();
    protocol_ = protocol.get();
    return std::make_unique<transport_live::LiveDoq>(cfg, delegate, tx, std::move(protocol), std::move(options));
  }

  // Polls until `n` events of interest arrived (a guard against hangs, not a timing check).
  std::vector<TransportEvent> collect(Transport& t, size_t n) {
    std::vector<TransportEvent> all;
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (all.size() < n && std::chrono::steady_clock::now() < give_up) {
      wake_rx.recv_timeout(100);
      for (auto& e : t.poll(0)) all.push_back(std::move(e));
    }
    return all;
  }
  static size_t count_connected(const std::vector<TransportEvent>& events) {
    return std::count_if(events.begin(), events.end(), [](const auto& e) { return e.as_connected() != nullptr; });
  }
  // Returns the first Answer event for this transport id, or null if there is none.
  static const TransportEvent::Answer* answer_for(const std::vector<TransportEvent>& events, uint64_t id) {
    for (const auto& e : events) {
      if (const auto* a = e.as_answer(); a != nullptr && a->id == id) return a;
    }
    return nullptr;
  }

  channel::WakeReceiver wake_rx;
  DoqProtocol* protocol_ = nullptr;
};

TEST_F(LiveDoqTest, SendsWithMessageIdZeroAndPassesTheAnswerOn) {
  DoqServer server(server_options());
  const Bytes answer = testing::dns_reply_a("example.test", {192, 0, 2, 1});
  server.table().add("example.test", kTypeA, answer);
  auto doq = make({&server});
  // Id 7 is a valid query sent with message id 0x1234. Id 8 is one byte too long for the length
  // prefix.
  doq->send(7, testing::dns_query(0x1234, "example.test", kTypeA), 0);
  doq->send(8, Bytes(65'536, 0), 0);
  // Three events are expected: Connected, the answer for id 7, and the failure for id 8.
  auto events = collect(*doq, 3);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(count_connected(events), 1u);
  const auto* a = answer_for(events, 7);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->bytes, answer) << "the server's bytes, id 0 as it sent them";
  bool failed_long = false;
  for (const auto& e : events) {
    if (const auto* f = e.as_failed()) {
      EXPECT_EQ(f->id, 8u);
      EXPECT_EQ(f->error_class, TransportErrorClass::Other);
      failed_long = true;
    }
  }
  EXPECT_TRUE(failed_long);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  // The query's 0x1234 id is replaced by 0 on the wire. The answer is passed on with its 0 id
  // unchanged.
  EXPECT_EQ(reqs[0].message, testing::dns_query(0, "example.test", kTypeA)) << "message id 0 on the wire";
  // The oversized query did not cause a second dial.
  EXPECT_EQ(doq->dial_count(), 1u);
  EXPECT_EQ(server.stats().protocol_errors, 0u);
}

TEST_F(LiveDoqTest, QueriesOnTheCachedConnectionGoWithIdZeroAndACancelledOneReportsNothing) {
  DoqServer server(server_options());
  server.table().add("example.test", kTypeA, testing::dns_reply_a("example.test", {192, 0, 2, 1}));
  auto doq = make({&server});
  doq->send(1, testing::dns_query(0x1111, "example.test", kTypeA), 0);
  ASSERT_NE(answer_for(collect(*doq, 2), 1), nullptr);  // Connected, then the answer
  // The connection is cached now: the next queries go straight onto it.
  DoqReply held;
  held.hold = true;
  server.script(held);
  doq->send(2, testing::dns_query(0x2222, "example.test", kTypeA), 0);
  // The test waits until query 2 has reached the server before cancelling it. This way the
  // cancellation applies to a query in flight.
  ASSERT_TRUE(server.wait_for_requests(2));
  doq->cancel(2, 0);
  server.release_held();
  doq->send(3, testing::dns_query(0x3333, "example.test", kTypeA), 0);
  // The held reply is released before the third query is sent: were the cancelled query
  // reported, it would come no later than the third's answer.
  std::vector<TransportEvent> events;
  while (answer_for(events, 3) == nullptr) {
    const auto more = collect(*doq, 1);
    ASSERT_FALSE(more.empty());
    events.insert(events.end(), more.begin(), more.end());
  }
  // The only event is the answer for query 3. There is no Connected event, because the cached
  // connection is reused, and no report for the cancelled query.
  EXPECT_EQ(events.size(), 1u);
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    ASSERT_TRUE(r.message.has_value());
    ASSERT_GE(r.message->size(), 2u);
    EXPECT_EQ((*r.message)[0] << 8 | (*r.message)[1], 0) << "message id 0 on the wire";
  }
  EXPECT_EQ(doq->dial_count(), 1u);
}

TEST_F(LiveDoqTest, AfterAReopenTheNextQueryGoesAsEarlyData) {
  for (const bool accept : {true, false}) {
    SCOPED_TRACE(accept ? "server accepts early data" : "server refuses early data");
    DoqServer server(server_options());
    const Bytes answer = testing::dns_reply_a("example.test", {192, 0, 2, 1});
    server.table().add("example.test", kTypeA, answer);
    auto doq = make({&server});
    // `ASSERT_NO_FATAL_FAILURE` is needed because an assertion failing inside the helper only
    // returns from the helper.
    ASSERT_NO_FATAL_FAILURE(answerOnceThenReopen(*doq, server));
    EXPECT_EQ(server.connections().at(0).peer_close_reason, "reopen");

    server.set_accept_early_data(accept);
    // The first flight is withheld until the query has arrived (as early data when accepted),
    // so the loopback handshake cannot outrun it.
    server.withhold_flights();
    doq->send(2, testing::dns_query(0x2222, "example.test", kTypeA), 0);
    if (accept) {
      // This wait is only possible when the server accepts. A refused early query is not read
      // until the flights are released.
      ASSERT_TRUE(server.wait_for([](const DoqServerStats& s) { return s.early_requests == 1; }));
    }
    server.release_flights();
    // The reopen forces a new dial, so the events are Connected followed by the answer for id 2.
    auto events = collect(*doq, 2);
    EXPECT_EQ(count_connected(events), 1u);
    const auto* a = answer_for(events, 2);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->bytes, answer);
    const auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // The second request arrived on the second connection, as early data only when the server
    // accepted it.
    EXPECT_EQ(reqs[1].connection, 2u);
    EXPECT_EQ(reqs[1].early, accept);
    EXPECT_EQ(doq->dial_count(), 2u);
  }
}

// A server whose tickets do not allow early data refuses a ClientHello that offers it anyway;
// the client resumes such a ticket in one round trip, and only a ticket that allows early data
// (with the maximum QUIC requires) sends the next query as 0-RTT.
TEST_F(LiveDoqTest, ResumesInEarlyDataOnlyWithATicketThatAllowsIt) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "tickets allow early data" : "tickets allow no early data");
    DoqServerOptions opts = server_options();
    // Whether the server's tickets allow early data is what decides if the resumed dial offers it.
    opts.tickets_allow_early_data = allowed;
    DoqServer server(opts);
    const Bytes answer = testing::dns_reply_a("example.test", {192, 0, 2, 1});
    server.table().add("example.test", kTypeA, answer);
    auto doq = make({&server});
    ASSERT_NO_FATAL_FAILURE(answerOnceThenReopen(*doq, server));

    doq->send(2, testing::dns_query(0x2222, "example.test", kTypeA), 0);
    auto events = collect(*doq, 2);
    const auto* a = answer_for(events, 2);
    ASSERT_NE(a, nullptr) << "the query after the reopen is answered over DoQ";
    EXPECT_EQ(a->bytes, answer);
    ASSERT_TRUE(server.wait_for([](const DoqServerStats& s) { return s.handshakes == 2; }));
    const auto conns = server.connections();
    ASSERT_EQ(conns.size(), 2u);
    // The first connection had no ticket, so it could not offer early data. The second offers it
    // only when its ticket allows it, yet resumes in both cases.
    EXPECT_FALSE(conns[0].client_offered_early_data) << "no ticket yet";
    EXPECT_EQ(conns[1].client_offered_early_data, allowed);
    EXPECT_TRUE(conns[1].resumed) << "resumed either way";
    EXPECT_EQ(conns[1].early_data_accepted, allowed);
    EXPECT_EQ(server.stats().handshake_failures, 0u);
    EXPECT_EQ(doq->dial_count(), 2u);
  }
}

TEST_F(LiveDoqTest, AHandshakePastTheDialDeadlineIsAbandonedAsTimedOut) {
  DoqServer server(server_options());
  // The server holds its handshake for 5 seconds against a 200ms dial deadline, so the dial must
  // be abandoned long before the handshake could finish.
  server.set_handshake_delay(5s);
  transport_live::LiveOptions options;
  options.deadline_ms = 200;  // far inside the server's hold
  auto doq = make({&server}, options);
  doq->send(1, testing::dns_query(0, "a.test", kTypeA), 0);
  auto events = collect(*doq, 1);
  ASSERT_EQ(events.size(), 1u);
  ASSERT_NE(events[0].as_failed(), nullptr);
  // The abandoned dial is reported as a Timeout failure for query 1, and no connection is cached.
  EXPECT_EQ(events[0].as_failed()->error_class, TransportErrorClass::Timeout);
  EXPECT_EQ(doq->dial_context()->peek_cached(), nullptr);

  // The abandoned dial leaves nothing behind: the next query dials afresh and is answered.
  server.set_handshake_delay(0ms);
  doq->send(2, testing::dns_query(0, "a.test", kTypeA), 0);
  auto next = collect(*doq, 2);
  // After the delay is removed, the next query dials again: a new Connected event, an answer, and
  // a dial count of 2.
  EXPECT_EQ(count_connected(next), 1u);
  EXPECT_NE(answer_for(next, 2), nullptr);
  EXPECT_EQ(doq->dial_count(), 2u);
}

TEST_F(LiveDoqTest, AnIdleClosedConnectionIsRedialedAtTheNextServer) {
  DoqServer first(server_options());
  DoqServer second(server_options());
  // Only the first server idles out quickly. The second keeps its connection.
  first.set_idle_timeout(200ms);
  auto doq = make({&first, &second});
  doq->send(1, testing::dns_query(0, "a.test", kTypeA), 0);
  EXPECT_EQ(count_connected(collect(*doq, 2)), 1u);
  // The test waits until the cached connection to the first server has died of idleness, before
  // the next query is sent.
  ASSERT_TRUE(eventually([&] {
    auto cached = doq->dial_context()->peek_cached();
    return cached && !cached->alive();
  }));
  doq->send(2, testing::dns_query(0, "b.test", kTypeA), 0);
  EXPECT_EQ(count_connected(collect(*doq, 2)), 1u);
  EXPECT_EQ(first.stats().requests, 1u);
  // Each server received exactly one query. After the cached connection died, the redial went to
  // the second server in the list rather than back to the first.
  EXPECT_EQ(second.stats().requests, 1u) << "the second dial starts at the next server";
  EXPECT_EQ(doq->dial_count(), 2u);
}

TEST_F(LiveDoqTest, AtMostTwoSocketsBetweenRebuilds) {
  DoqServer v6(server_options("::1"));
  DoqServer v4(server_options("127.0.0.1"));
  auto doq = make({&v6, &v4});
  uint64_t id = 0;
  // Each query either reuses the cached connection or dials. The events collected are Connected
  // and the answer.
  auto query_once = [&] {
    doq->send(++id, testing::dns_query(0, "a.test", kTypeA), 0);
    collect(*doq, 2);
  };
  // Three rounds of dialing and reopening. The dials alternate starting from index 0, giving IPv6,
  // IPv4, IPv6, which the connection counts below confirm.
  for (int i = 0; i < 3; ++i) {
    query_once();
    doq->reopen(0);
    collect(*doq, 1);
  }
  EXPECT_EQ(v6.stats().connections, 2u);
  EXPECT_EQ(v4.stats().connections, 1u);
  // Three dials bound only two sockets, one per address family.
  EXPECT_EQ(protocol_->client().sockets_bound(), 2u);

  // The old IPv4 endpoint is kept so the test can see it close and check that a different endpoint
  // replaces it.
  auto old_v4 = protocol_->client().endpoint(false);
  doq->rebuild_socket(0);
  ASSERT_TRUE(eventually([&] { return old_v4->closed(); }));
  query_once();  // the fourth dial starts at index 1: the IPv4 server
  // Rebuilding the sockets means the next dial binds a new IPv4 socket, bringing the total to 3.
  EXPECT_EQ(protocol_->client().sockets_bound(), 3u);
  EXPECT_NE(protocol_->client().endpoint(false), old_v4);
  EXPECT_EQ(v4.stats().requests, 2u);
}

}  // namespace
}  // namespace norvale::doq
