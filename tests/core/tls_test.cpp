/*
 * Tests the TLS client layer against an in-process test server. It covers finding the key family
 * in certificate bytes, mapping signature code points to host schemes, building client
 * configurations from CA roots, checking server certificates, client authentication whose signing
 * goes to a host delegate, reporting keystore failures through a shared beacon, and session
 * tickets. Most cases build a TlsServer from server_options and a Client that holds its own
 * config, beacon and SigningDelegate. They connect once or twice, then compare the client's
 * Outcome with the records the server kept and with the sign calls the delegate logged. Two byte
 * parsers read the raw client bytes to see what travelled in the clear and how large the encrypted
 * records were.
 */
#include "tls.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "netaddr.h"
#include "support/client_hello.h"
#include "support/signing_delegate.h"
#include "support/spawn_future.h"
#include "support/test_pki.h"
#include "support/tls_server.h"
#include "tls_stream.h"
#include "transport.h"

namespace norvale {
namespace {

using testing::ClientAuth;
using testing::Issued;
using testing::SigningDelegate;
using testing::TestPki;
using testing::TlsServer;
using testing::TlsServerOptions;

// The shared fixture from TestPki::get(); every certificate, key and root used below comes from
// it.
const TestPki& pki() { return TestPki::get(); }

// The server checks client certificates only against the single test root, so an identity issued
// under any other root is untrusted. The defaults require a client certificate and use priority
// "NORMAL". Tests narrow the versions, groups or signature algorithms by passing a longer priority
// string.
TlsServerOptions server_options(const Issued& cert, ClientAuth auth = ClientAuth::Require,
                                std::string priority = "NORMAL") {
  TlsServerOptions o;
  o.cert_der = cert.cert_der;
  o.key_der = cert.key_der;
  o.client_roots = {pki().root_der};
  o.client_auth = auth;
  o.priority = std::move(priority);
  return o;
}

// One client with its own configuration, beacon and signing delegate.
struct Client {
  // An empty root list pins the test root. A null identity still gets a delegate, built without a
  // key. The tests treat that as a keystore that refuses to sign until set_key gives it one.
  explicit Client(const Issued* identity, std::string alpn = "h2", std::vector<Bytes> roots = {},
                  const tls::ConfigOptions& options = {}) {
    CoreConfig cfg;
    cfg.ca_certs_der = roots.empty() ? std::vector<Bytes>{pki().root_der} : std::move(roots);
    if (identity != nullptr) {
      cfg.client_cert_der = identity->cert_der;
      delegate = std::make_shared<SigningDelegate>(identity->key_der);
    } else {
      delegate = std::make_shared<SigningDelegate>();
    }
    // The beacon goes in next to the delegate, so keystore refusals during the handshake can be
    // read back after connect. If the build fails, the test fails and config stays null.
    auto result =
        tls::client_tls_config(tls::Credentials{cfg.ca_certs_der, cfg.client_cert_der}, delegate, alpn, beacon, options);
    EXPECT_TRUE(result) << result.error();
    if (result) config = *result;
  }

  struct Outcome {
    // Set once the handshake completes. A later write or read failure fills error but leaves ok
    // true, which is why served() also checks the echo.
    bool ok = false;
    std::string error;
    std::string alpn;
    bool resumed = false;
    std::string echoed;
    // In TLS 1.3 a server refuses our certificate or signature after our handshake is done: the
    // refusal then ends the first read.
    bool served() const { return ok && echoed == "ping"; }
  };

  // Connects, and on success writes a line and reads its echo (which also takes in any
  // session ticket the server sent after the handshake).
  Outcome connect(const TlsServer& server, Bytes resumption_extra = {}) {
    // Each connect runs on a fresh io_context and blocks in fut.get() until the coroutine ends.
    // Only what the config keeps, such as session tickets, carries over to the next connect.
    asio::io_context io;
    auto addr = netaddr::parse_socket_addr(server.address_text());
    EXPECT_TRUE(addr.has_value());
    auto fut = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<Outcome> {
          Outcome out;
          auto r = co_await tls::TlsStream::connect(*addr, config);
          if (!r) {
            out.error = r.error();
            co_return out;
          }
          tls::TlsStream& stream = **r;
          out.ok = true;
          out.alpn = stream.alpn();
          // Read straight after the handshake, so it shows whether this connection used a ticket
          // left by an earlier one.
          out.resumed = stream.session().resumed();
          // This must be set before the echo read, because a ticket that arrives during that read
          // is stored with these bytes.
          if (!resumption_extra.empty()) stream.session().set_resumption_extra(resumption_extra);
          const std::string ping = "ping";
          auto written = co_await stream.write_all({reinterpret_cast<const uint8_t*>(ping.data()), ping.size()});
          if (!written) {
            out.error = written.error();
          } else {
            // Sixteen bytes is more than the four-byte echo needs. One read_some is expected to
            // return all of "ping", otherwise served() is false.
            uint8_t buf[16];
            auto n = co_await stream.read_some(buf);
            if (n) {
              out.echoed.assign(reinterpret_cast<const char*>(buf), *n);
            } else {
              out.error = n.error();
            }
          }
          stream.close();
          co_return out;
        },
        asio::use_future);
    io.run();
    return fut.get();
  }

  // Passes the beacon's failed flag along with the text. The same marker text then counts as a
  // keystore failure only when this client's signer really failed.
  TransportErrorClass classify(const std::string& text) const {
    return classify_transport_error(text, beacon->failed.load());
  }

  // count is the number of keystore refusals so far. In the tests, failed stays set after a
  // refusal and is clear again after a handshake whose signing succeeds.
  std::shared_ptr<SignFailBeacon> beacon = std::make_shared<SignFailBeacon>();
  std::shared_ptr<SigningDelegate> delegate;
  tls::ClientConfigPtr config;
};

// key_family finds the identifier bytes anywhere in the input, without parsing DER. Empty input, a
// short prefix and the identifier missing its last byte fall back to Rsa. 300 bytes of 0x30 with
// the identifier copied at offset 200 count as Ecdsa.
TEST(TlsKeyFamily, IsAByteSearchForTheEcPublicKeyIdentifier) {
  const Bytes oid = {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01};
  Bytes rsa_with_oid_inside(300, 0x30);
  std::copy(oid.begin(), oid.end(), rsa_with_oid_inside.begin() + 200);  // e.g. inside an extension
  struct Case {
    Bytes cert;
    tls::KeyFamily family;
  } cases[] = {
      {{}, tls::KeyFamily::Rsa},
      {{0x2A, 0x86, 0x48}, tls::KeyFamily::Rsa},
      {oid, tls::KeyFamily::Ecdsa},
      {Bytes(oid.begin(), oid.end() - 1), tls::KeyFamily::Rsa},
      {rsa_with_oid_inside, tls::KeyFamily::Ecdsa},
      {pki().client_ecdsa.cert_der, tls::KeyFamily::Ecdsa},
      {pki().client_rsa.cert_der, tls::KeyFamily::Rsa},
  };
  // The size is printed so a failing case can be told apart.
  for (const auto& c : cases) EXPECT_EQ(tls::key_family(c.cert), c.family) << c.cert.size();
}

// Exactly five code points map to host schemes, and every other listed value, including 0x0000,
// gives no value. wanted_code_point picks one code point per family: 0x0403 for Ecdsa and 0x0804
// for Rsa.
TEST(TlsSchemes, OnlyTheFiveHostSchemesMap) {
  EXPECT_EQ(tls::host_scheme(0x0403), SigScheme::EcdsaP256Sha256);
  EXPECT_EQ(tls::host_scheme(0x0503), SigScheme::EcdsaP384Sha384);
  EXPECT_EQ(tls::host_scheme(0x0804), SigScheme::RsaPssSha256);
  EXPECT_EQ(tls::host_scheme(0x0805), SigScheme::RsaPssSha384);
  EXPECT_EQ(tls::host_scheme(0x0807), SigScheme::Ed25519);
  for (uint16_t other : {0x0401, 0x0806, 0x0809, 0x0603, 0x0201, 0x0000}) {
    EXPECT_FALSE(tls::host_scheme(other).has_value()) << other;
  }
  EXPECT_EQ(tls::wanted_code_point(tls::KeyFamily::Ecdsa), 0x0403);
  EXPECT_EQ(tls::wanted_code_point(tls::KeyFamily::Rsa), 0x0804);
}

// An empty root list fails with a fixed message. A list with any bad entry fails even if a valid
// root comes first, and the error is "bad CA cert: " followed by a nonempty reason. Two valid
// roots build and keep the ALPN, and with no client certificate the family is Rsa.
TEST(TlsConfig, RootsAreRequiredAndEachMustParse) {
  auto delegate = std::make_shared<SigningDelegate>();
  auto beacon = std::make_shared<SignFailBeacon>();
  tls::Credentials cfg;
  auto none = tls::client_tls_config(cfg, delegate, "doq", beacon);
  EXPECT_FALSE(none);
  EXPECT_EQ(none.error(), "no CA roots configured (CoreConfig.ca_certs_der empty)");

  // The first 40 bytes of a valid root give a certificate cut short mid-structure.
  Bytes truncated(pki().root_der.begin(), pki().root_der.begin() + 40);
  for (const auto& roots : {std::vector<Bytes>{pki().root_der, Bytes{0x30, 0x03, 0x01}},
                            std::vector<Bytes>{pki().root_der, truncated}, std::vector<Bytes>{Bytes{}}}) {
    cfg.ca_certs_der = roots;
    auto bad = tls::client_tls_config(cfg, delegate, "doq", beacon);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().rfind("bad CA cert: ", 0), 0u) << bad.error();
    EXPECT_GT(bad.error().size(), std::string("bad CA cert: ").size());
  }

  cfg.ca_certs_der = {pki().root_der, pki().other_root_der};
  auto good = tls::client_tls_config(cfg, delegate, "doq", beacon);
  ASSERT_TRUE(good) << good.error();
  EXPECT_EQ((*good)->alpn(), "doq");
  EXPECT_EQ((*good)->family(), tls::KeyFamily::Rsa);  // no client certificate
}

// "unrelated name" is accepted, so this client checks the chain, the validity window and the
// certificate's purpose, but not the host name. A refusal must happen inside the handshake and be
// classified Cert, with no client certificate sent and the signer never called.
TEST(TlsServerCheck, OnlyValidServerCertificatesUnderAPinnedRootPass) {
  struct Case {
    const char* name;
    const Issued* cert;
    bool accepted;
  } cases[] = {
      {"valid", &pki().server, true},
      {"rsa server", &pki().server_rsa, true},
      {"unrelated name", &pki().server_other_name, true},
      {"other root", &pki().server_other_root, false},
      {"expired", &pki().server_expired, false},
      {"not yet valid", &pki().server_not_yet_valid, false},
      {"client auth only", &pki().server_client_auth_only, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(server_options(*c.cert));
    Client client(&pki().client_ecdsa);
    auto out = client.connect(server);
    // Blocks until the server has logged one connection, so its view can be checked after the
    // client has already returned.
    auto records = server.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    if (c.accepted) {
      EXPECT_TRUE(out.served()) << out.error;
      EXPECT_TRUE(records[0].client_cert_trusted);
    } else {
      EXPECT_FALSE(out.ok);
      EXPECT_NE(out.error.find("certificate"), std::string::npos) << out.error;
      EXPECT_EQ(client.classify(out.error), TransportErrorClass::Cert) << out.error;
      // Refused inside the handshake, before our certificate or a signature went out.
      EXPECT_FALSE(records[0].client_cert);
      EXPECT_TRUE(client.delegate->sign_calls().empty());
    }
  }
}

TEST(TlsServerCheck, EveryConfiguredRootIsTrusted) {
  TlsServer server(server_options(pki().server_other_root));
  Client client(&pki().client_ecdsa, "h2", {pki().root_der, pki().other_root_der});
  auto out = client.connect(server);
  EXPECT_TRUE(out.ok) << out.error;
}

// Whether the handshake is TLS 1.3, TLS 1.2 or follows a HelloRetryRequest, the delegate gets
// exactly one call using the host scheme of the key family. server_saw is the server's name for
// the algorithm. For ECDSA that name differs between versions, while RSA keys use RSA-PSS in both.
TEST(TlsClientAuth, SignsWithTheHostSchemeOfTheKeyFamily) {
  struct Case {
    const char* name;
    const Issued* identity;
    const char* priority;
    SigScheme scheme;
    const char* server_saw;
  } cases[] = {
      {"ecdsa tls1.3", &pki().client_ecdsa, "NORMAL", SigScheme::EcdsaP256Sha256, "ECDSA-SECP256R1-SHA256"},
      {"rsa tls1.3", &pki().client_rsa, "NORMAL", SigScheme::RsaPssSha256, "RSA-PSS-RSAE-SHA256"},
      {"ecdsa tls1.2", &pki().client_ecdsa, "NORMAL:-VERS-ALL:+VERS-TLS1.2", SigScheme::EcdsaP256Sha256,
       "ECDSA-SHA256"},
      {"rsa tls1.2", &pki().client_rsa, "NORMAL:-VERS-ALL:+VERS-TLS1.2", SigScheme::RsaPssSha256,
       "RSA-PSS-RSAE-SHA256"},
      // A group the client does not lead with forces a HelloRetryRequest.
      {"ecdsa after retry", &pki().client_ecdsa, "NORMAL:-GROUP-ALL:+GROUP-SECP384R1", SigScheme::EcdsaP256Sha256,
       "ECDSA-SECP256R1-SHA256"},
      {"rsa after retry", &pki().client_rsa, "NORMAL:-GROUP-ALL:+GROUP-SECP384R1", SigScheme::RsaPssSha256,
       "RSA-PSS-RSAE-SHA256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(server_options(pki().server, ClientAuth::Require, c.priority));
    Client client(c.identity);
    auto out = client.connect(server);
    EXPECT_TRUE(out.ok) << out.error;
    auto records = server.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].ok) << records[0].error;
    EXPECT_TRUE(records[0].client_cert_trusted);
    EXPECT_EQ(records[0].client_cert_der, c.identity->cert_der);
    EXPECT_EQ(records[0].client_sign_algo, c.server_saw);
    auto calls = client.delegate->sign_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].scheme, c.scheme);
    // In TLS 1.3 the signed data begins with 64 spaces, the context string and one zero byte, with
    // the transcript hash after them.
    if (records[0].version == "TLS1.3") {
      // The host signs the CertificateVerify content itself, never a digest.
      const std::string prefix = std::string(64, ' ') + "TLS 1.3, client CertificateVerify" + std::string(1, '\0');
      ASSERT_GT(calls[0].data.size(), prefix.size());
      EXPECT_EQ(std::string(calls[0].data.begin(), calls[0].data.begin() + prefix.size()), prefix);
    }
    // A successful signature leaves the beacon at zero and unset.
    EXPECT_EQ(client.beacon->count.load(), 0u);
    EXPECT_FALSE(client.beacon->failed.load());
  }
}

// The server only requests a certificate and accepts just one signature algorithm, which the key
// family's host scheme does not match. The client then sends no certificate and never calls the
// signer, and the handshake still succeeds. The third case shows an RSA key is not signed with the
// SHA-384 code point, even though host_scheme maps it.
TEST(TlsClientAuth, NoCertificateWhenTheServerAcceptsNoSchemeTheHostCanSign) {
  struct Case {
    const char* name;
    const Issued* identity;
    const Issued* server_cert;
    const char* priority;
  } cases[] = {
      {"ecdsa key, server wants rsa-pss", &pki().client_ecdsa, &pki().server_rsa,
       "NORMAL:-SIGN-ALL:+SIGN-RSA-PSS-RSAE-SHA256"},
      {"rsa key, server wants ecdsa", &pki().client_rsa, &pki().server, "NORMAL:-SIGN-ALL:+SIGN-ECDSA-SECP256R1-SHA256"},
      {"rsa key, server wants rsa-pss sha384", &pki().client_rsa, &pki().server_rsa,
       "NORMAL:-SIGN-ALL:+SIGN-RSA-PSS-RSAE-SHA384"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsServer server(server_options(*c.server_cert, ClientAuth::Request, c.priority));
    Client client(c.identity);
    auto out = client.connect(server);
    EXPECT_TRUE(out.ok) << out.error;
    auto records = server.wait_records(1);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_FALSE(records[0].client_cert);
    EXPECT_TRUE(client.delegate->sign_calls().empty());
  }
}

// The handshake messages of the client's flights that travel in the clear before TLS 1.3 (the
// records up to its ChangeCipherSpec), each as type, 3-byte length and body.
std::vector<Bytes> clear_client_messages(const Bytes& wire) {
  Bytes stream;
  // Each record has a 5-byte header: type, two version bytes and a two-byte length. The scan stops
  // at a ChangeCipherSpec (type 20) or at a record that runs past the end.
  for (size_t at = 0; at + 5 <= wire.size();) {
    const uint8_t type = wire[at];
    const size_t len = (size_t{wire[at + 3]} << 8) | wire[at + 4];
    if (type == 20 || at + 5 + len > wire.size()) break;  // ChangeCipherSpec: the rest is encrypted
    // Only handshake records (type 22) are kept, and their bodies are joined, since one handshake
    // message may span several records.
    if (type == 22) stream.insert(stream.end(), wire.begin() + at + 5, wire.begin() + at + 5 + len);
    at += 5 + len;
  }
  std::vector<Bytes> out;
  // A handshake message is a type byte, a 3-byte length and the body. A trailing partial message
  // is dropped. For example, 11,0,0,6 followed by six bytes yields one 10-byte message, the size
  // of kOneEmptyEntry12.
  for (size_t at = 0; at + 4 <= stream.size();) {
    const size_t len = (size_t{stream[at + 1]} << 16) | (size_t{stream[at + 2]} << 8) | stream[at + 3];
    if (at + 4 + len > stream.size()) break;
    out.emplace_back(stream.begin() + at, stream.begin() + at + 4 + len);
    at += 4 + len;
  }
  return out;
}

// The lengths of the encrypted records a TLS 1.3 client sent after its ChangeCipherSpec.
std::vector<size_t> sealed_records_after_change_cipher_spec(const Bytes& wire) {
  std::vector<size_t> out;
  bool sealed = false;
  for (size_t at = 0; at + 5 <= wire.size();) {
    const size_t len = (size_t{wire[at + 3]} << 8) | wire[at + 4];
    // Only application-data records (type 23) that come after a ChangeCipherSpec count. sealed is
    // updated after the check, so the ChangeCipherSpec record itself never counts. Each length
    // includes the inner content-type byte and the AEAD tag.
    if (sealed && wire[at] == 23) out.push_back(len);
    sealed = sealed || wire[at] == 20;
    at += 5 + len;
  }
  return out;
}

// Returns the first message whose type byte matches, or null. The pointer is valid only while
// messages is alive.
const Bytes* find_message(const std::vector<Bytes>& messages, uint8_t type) {
  auto it = std::find_if(messages.begin(), messages.end(), [&](const Bytes& m) { return !m.empty() && m[0] == type; });
  return it == messages.end() ? nullptr : &*it;
}

// Handshake type bytes used with find_message on the server's records and on the parsed client
// bytes.
constexpr uint8_t kCertificate = 11;
constexpr uint8_t kCertificateVerify = 15;
// One certificate entry with empty data: TLS 1.3 (empty request context, list length 5, no
// extensions) and before (list length 3).
const Bytes kOneEmptyEntry13 = {kCertificate, 0, 0, 9, 0, 0, 0, 5, 0, 0, 0, 0, 0};
// Body length 9 in the form above is 1 context-length byte, 3 list-length bytes, 3
// certificate-length bytes and 2 extension-length bytes. Here 6 is 3 list-length bytes plus 3
// certificate-length bytes.
const Bytes kOneEmptyEntry12 = {kCertificate, 0, 0, 6, 0, 0, 3, 0, 0, 0};

// Without a certificate the client still takes part in client authentication: its Certificate
// message holds one empty entry and the host is asked for the CertificateVerify. A keystore that
// cannot sign fails the handshake as a keystore failure before that flight leaves; a signature
// goes out after the empty entry, which the server then refuses.
TEST(TlsClientAuth, WithoutACertificateOneEmptyEntryAndTheHostsSignature) {
  const std::string tls13_prefix = std::string(64, ' ') + "TLS 1.3, client CertificateVerify" + std::string(1, '\0');
  struct Case {
    const char* name;
    ClientAuth auth;
    const char* priority;
    bool tls13;
  } cases[] = {
      {"required, tls1.3", ClientAuth::Require, "NORMAL", true},
      {"requested, tls1.3", ClientAuth::Request, "NORMAL", true},
      {"required, tls1.2", ClientAuth::Require, "NORMAL:-VERS-ALL:+VERS-TLS1.2", false},
      {"requested, tls1.2", ClientAuth::Request, "NORMAL:-VERS-ALL:+VERS-TLS1.2", false},
      {"required after retry", ClientAuth::Require, "NORMAL:-GROUP-ALL:+GROUP-SECP384R1", true},
  };
  for (const auto& c : cases) {
    // Each case runs twice with the same empty-certificate flight. The first run uses a delegate
    // with no key, which refuses to sign. The second uses one given the RSA key through set_key.
    for (const bool host_signs : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (host_signs ? ", host signs" : ", host refuses"));
      TlsServer server(server_options(pki().server, c.auth, c.priority));
      Client client(nullptr);
      if (host_signs) client.delegate->set_key(pki().client_rsa.key_der);
      auto out = client.connect(server);
      EXPECT_FALSE(out.served());
      auto calls = client.delegate->sign_calls();
      // With no certificate the family falls back to Rsa, so there is exactly one call, and it
      // uses RsaPssSha256 whatever the server offered.
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].scheme, SigScheme::RsaPssSha256);
      const Bytes& data = calls[0].data;
      const Bytes& entry = c.tls13 ? kOneEmptyEntry13 : kOneEmptyEntry12;
      if (c.tls13) {
        ASSERT_GT(data.size(), tls13_prefix.size());
        EXPECT_EQ(std::string(data.begin(), data.begin() + tls13_prefix.size()), tls13_prefix);
      } else {
        // Before TLS 1.3 the messages themselves are signed, our Certificate among them.
        EXPECT_NE(std::search(data.begin(), data.end(), entry.begin(), entry.end()), data.end());
      }
      auto record = server.wait_records(1).at(0);
      EXPECT_FALSE(record.ok);
      EXPECT_FALSE(record.client_cert);
      // In the refusal path the handshake fails before the flight leaves, counted once on the
      // beacon and classified SignFail.
      if (!host_signs) {
        EXPECT_NE(out.error.find(std::string(kSignFailMarker)), std::string::npos) << out.error;
        EXPECT_EQ(client.classify(out.error), TransportErrorClass::SignFail) << out.error;
        EXPECT_EQ(client.beacon->count.load(), 1u);
        EXPECT_TRUE(client.beacon->failed.load());
        // Nothing of the flight left: the server never saw a Certificate message.
        EXPECT_EQ(find_message(record.client_messages, kCertificate), nullptr);
        continue;
      }
      // A real signature is not a keystore failure. The handshake fails only because the server
      // refuses the empty entry.
      EXPECT_NE(client.classify(out.error), TransportErrorClass::SignFail) << out.error;
      EXPECT_EQ(client.beacon->count.load(), 0u);
      EXPECT_FALSE(client.beacon->failed.load());
      const Bytes* cert = find_message(record.client_messages, kCertificate);
      ASSERT_NE(cert, nullptr);
      EXPECT_EQ(*cert, entry);
      if (!c.tls13) {
        // The whole flight is in the clear: one empty entry, then the CertificateVerify with the
        // host's RSA-PSS signature.
        const auto clear = clear_client_messages(record.client_bytes);
        const Bytes* sent_cert = find_message(clear, kCertificate);
        ASSERT_NE(sent_cert, nullptr);
        EXPECT_EQ(*sent_cert, entry);
        const Bytes* verify = find_message(clear, kCertificateVerify);
        ASSERT_NE(verify, nullptr);
        // Bytes 4-5 are the scheme code point, the one wanted_code_point gives for Rsa. Bytes 6-7
        // are the signature length, so the message is 4 header bytes, 2 scheme bytes, 2 length
        // bytes and then the signature.
        ASSERT_GT(verify->size(), 8u);
        EXPECT_EQ((*verify)[4], 0x08);
        EXPECT_EQ((*verify)[5], 0x04);
        EXPECT_EQ((size_t{(*verify)[6]} << 8 | (*verify)[7]), verify->size() - 8);
      }
      if (c.tls13) {
        // The server refuses the empty entry before it reads on, and the rest of the flight is
        // encrypted: the CertificateVerify shows as the record after the Certificate's, sized
        // as one (header, scheme, length, the host's signature; content type and AEAD tag).
        const auto sealed = sealed_records_after_change_cipher_spec(record.client_bytes);
        // The data is signed again with the same key to learn the signature's length. An RSA
        // signature is as long as the modulus, so the length matches even though PSS output
        // varies.
        const size_t sig_len = testing::sign_with_key(pki().client_rsa.key_der, data, SigScheme::RsaPssSha256).size();
        ASSERT_GE(sealed.size(), 2u);
        // For example, the 13-byte TLS 1.3 entry sealed with 1 content-type byte and a 16-byte tag
        // is a 30-byte record.
        EXPECT_EQ(sealed[0], entry.size() + 1 + 16);
        EXPECT_EQ(sealed[1], 4 + 2 + 2 + sig_len + 1 + 16);
      }
    }
  }
}

// With sign_without_certificate false, a client without a certificate answers a request with
// nothing and never calls the signer. A server that only requests a certificate still serves it.
TEST(TlsClientAuth, WithoutACertificateNoSignerWhenSwitchedOffOrNoSchemeFits) {
  tls::ConfigOptions off;
  off.sign_without_certificate = false;
  TlsServer lenient(server_options(pki().server, ClientAuth::Request));
  Client quiet(nullptr, "h2", {}, off);
  auto out = quiet.connect(lenient);
  EXPECT_TRUE(out.served()) << out.error;
  EXPECT_FALSE(lenient.wait_records(1).at(0).client_cert);
  EXPECT_TRUE(quiet.delegate->sign_calls().empty());

  // Without a certificate the host would sign with RSA-PSS; a server that takes only ECDSA gets
  // no signer.
  TlsServer ecdsa_only(server_options(pki().server, ClientAuth::Request, "NORMAL:-SIGN-ALL:+SIGN-ECDSA-SECP256R1-SHA256"));
  Client client(nullptr);
  auto plain = client.connect(ecdsa_only);
  EXPECT_TRUE(plain.served()) << plain.error;
  EXPECT_TRUE(client.delegate->sign_calls().empty());
}

// Each queued empty signature makes one handshake fail as a keystore failure, so count goes to 1
// and then 2 with failed set both times. Once the queue is empty, the delegate signs with its real
// key. failed clears, count stays 2, and there are three sign calls in all.
TEST(TlsSigner, KeystoreRefusalsAreCountedAndMarked) {
  TlsServer server(server_options(pki().server));
  Client client(&pki().client_ecdsa);
  client.delegate->push_signature({});
  client.delegate->push_signature({});
  for (uint64_t i = 1; i <= 2; ++i) {
    auto out = client.connect(server);
    EXPECT_FALSE(out.ok);
    EXPECT_NE(out.error.find(std::string(kSignFailMarker)), std::string::npos) << out.error;
    EXPECT_EQ(client.beacon->count.load(), i);
    EXPECT_TRUE(client.beacon->failed.load());
    EXPECT_EQ(client.classify(out.error), TransportErrorClass::SignFail) << out.error;
  }
  auto good = client.connect(server);
  EXPECT_TRUE(good.ok) << good.error;
  EXPECT_EQ(client.beacon->count.load(), 2u);
  EXPECT_FALSE(client.beacon->failed.load());
  EXPECT_EQ(client.delegate->sign_calls().size(), 3u);
}

// A 72-byte filler signature is returned, so the keystore itself did not fail. The server refuses
// the signature, ok may still be true, and only served() must be false. The beacon stays untouched
// and the class is not SignFail.
TEST(TlsSigner, AWrongSignatureIsTheServersRefusalNotAKeystoreFailure) {
  TlsServer server(server_options(pki().server));
  Client client(&pki().client_ecdsa);
  client.delegate->push_signature(Bytes(72, 0x5a));
  auto out = client.connect(server);
  EXPECT_FALSE(out.served());
  EXPECT_FALSE(out.error.empty());
  EXPECT_EQ(client.beacon->count.load(), 0u);
  EXPECT_FALSE(client.beacon->failed.load());
  EXPECT_NE(client.classify(out.error), TransportErrorClass::SignFail);
  EXPECT_FALSE(server.wait_records(1).at(0).ok);
}

// The first connect does a full handshake, negotiates h2 and takes in a ticket during its echo
// read. The second connect resumes with that ticket. One sign call over both connects shows
// resumption skips client authentication.
TEST(TlsSession, ResumesWithATicketAndNegotiatesAlpn) {
  auto opts = server_options(pki().server);
  opts.alpn = {"h2"};
  TlsServer server(opts);
  Client client(&pki().client_rsa, "h2");
  auto first = client.connect(server);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.alpn, "h2");
  EXPECT_FALSE(first.resumed);
  auto second = client.connect(server);
  ASSERT_TRUE(second.ok) << second.error;
  EXPECT_TRUE(second.resumed);
  auto records = server.wait_records(2);
  EXPECT_EQ(records[0].alpn, "h2");
  EXPECT_TRUE(records[1].resumed);
  // A resumed handshake needs no new client signature.
  EXPECT_EQ(client.delegate->sign_calls().size(), 1u);
}

// client_messages[0] is the resumed ClientHello. pre_shared_key is always offered there, and
// early_data only when the server's tickets allowed it.
TEST(TlsSession, OffersEarlyDataOnlyWithATicketThatAllowsIt) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed ? "tickets allow early data" : "tickets allow no early data");
    auto opts = server_options(pki().server);
    opts.early_data = allowed;
    TlsServer server(opts);
    Client client(&pki().client_rsa);
    ASSERT_TRUE(client.connect(server).ok);
    auto second = client.connect(server);
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_TRUE(second.resumed);
    const auto records = server.wait_records(2);
    ASSERT_FALSE(records[1].client_messages.empty());
    EXPECT_EQ(records[1].version, "TLS1.3");
    EXPECT_TRUE(testing::client_hello_offers(records[1].client_messages[0], testing::kTlsExtPreSharedKey));
    EXPECT_EQ(testing::client_hello_offers(records[1].client_messages[0], testing::kTlsExtEarlyData), allowed);
  }
}

// Tickets are looked up by the config and the "host:port" key. The first Quic session finds none.
// After one connect, a Tcp session finds the ticket together with the extra bytes set during that
// connect. A further lookup finds none, so each ticket is handed out once.
TEST(TlsSession, ExtraBytesTravelWithTheTicketAndEachTicketIsUsedOnce) {
  TlsServer server(server_options(pki().server));
  Client client(&pki().client_ecdsa);
  const std::string key = "127.0.0.1:" + std::to_string(server.port());
  auto quic = tls::ClientSession::create(client.config, tls::Carrier::Quic, key);
  ASSERT_TRUE(quic) << quic.error();  // the QUIC priorities are valid
  EXPECT_FALSE((*quic)->has_resumption_ticket());

  // A session to the same server leaves a ticket with the extra bytes set before it came (the
  // echo read takes the ticket in).
  const Bytes extra = {1, 2, 3};
  auto first = client.connect(server, extra);
  ASSERT_TRUE(first.ok) << first.error;
  auto again = tls::ClientSession::create(client.config, tls::Carrier::Tcp, key);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->has_resumption_ticket());
  EXPECT_EQ((*again)->resumption_extra(), extra);
  auto none_left = tls::ClientSession::create(client.config, tls::Carrier::Tcp, key);
  ASSERT_TRUE(none_left);
  EXPECT_FALSE((*none_left)->has_resumption_ticket());
}

TEST(TlsSession, ConnectionRefusedIsTheSystemText) {
  uint16_t port = 0;
  {
    // The server is destroyed when this block ends, so its port is expected to have no listener.
    TlsServer gone(server_options(pki().server));
    port = gone.port();
  }
  Client client(&pki().client_rsa);
  asio::io_context io;
  auto addr = netaddr::parse_socket_addr("127.0.0.1:" + std::to_string(port));
  // Calls TlsStream::connect directly instead of Client::connect, so the raw error text reaches
  // classify.
  auto fut = testing::spawn_future(io.get_executor(), tls::TlsStream::connect(*addr, client.config));
  io.run();
  auto r = fut.get();
  ASSERT_FALSE(r);
  // A refused connection is classified as Timeout, not as a certificate or keystore failure.
  EXPECT_EQ(client.classify(r.error()), TransportErrorClass::Timeout) << r.error();
}

}  // namespace
}  // namespace norvale
