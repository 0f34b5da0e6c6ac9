// Self-tests of the DNS-over-HTTPS test server and the nghttpx harness, driven by a small
// blocking HTTP/2 client over GnuTLS that can present a client certificate.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "support/dns_table.h"
#include "support/doh_server.h"
#include "support/nghttpx_harness.h"

namespace norvale::testing {
namespace {

using namespace std::chrono_literals;

constexpr uint16_t kTypeA = 1;

// Copies a datum that GnuTLS allocated into Bytes and frees the original, so d must come from an
// export2 call and must not be used afterwards.
Bytes take(gnutls_datum_t d) {
  Bytes out(d.data, d.data + d.size);
  gnutls_free(d.data);
  return out;
}

// A certificate and its P-256 key, made for the test run.
class TestCert {
 public:
  enum class Role { Ca, Server, Client };

  // Generates a fresh P-256 key and a version 3 certificate signed with SHA-256; with no issuer
  // the certificate signs itself, which is how the CAs are made.
  TestCert(const std::string& cn, Role role, const TestCert* issuer = nullptr) {
    // Shared by every TestCert, so each certificate made in the run gets its own serial; the 0x01
    // first byte keeps the two-byte serial positive.
    static unsigned serial = 1;
    gnutls_x509_privkey_init(&key_);
    gnutls_x509_privkey_generate(key_, GNUTLS_PK_ECDSA,
                                 GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
    gnutls_x509_crt_init(&crt_);
    gnutls_x509_crt_set_version(crt_, 3);
    const unsigned char ser[2] = {0x01, static_cast<unsigned char>(serial++)};
    gnutls_x509_crt_set_serial(crt_, ser, sizeof ser);
    const time_t now = std::time(nullptr);
    // Validity starts an hour back and ends a day ahead, so a certificate made this second is
    // already valid for a peer whose clock lags a little.
    gnutls_x509_crt_set_activation_time(crt_, now - 3600);
    gnutls_x509_crt_set_expiration_time(crt_, now + 86400);
    gnutls_x509_crt_set_dn_by_oid(crt_, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                  static_cast<unsigned>(cn.size()));
    gnutls_x509_crt_set_key(crt_, key_);
    unsigned char id[64];
    size_t id_len = sizeof id;
    gnutls_x509_crt_get_key_id(crt_, 0, id, &id_len);
    gnutls_x509_crt_set_subject_key_id(crt_, id, id_len);
    if (role == Role::Ca) {
      // CA true with -1, which leaves the path length unlimited; only CA certificates may sign
      // certificates and CRLs.
      gnutls_x509_crt_set_basic_constraints(crt_, 1, -1);
      gnutls_x509_crt_set_key_usage(crt_, GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN);
    } else {
      gnutls_x509_crt_set_basic_constraints(crt_, 0, -1);
      gnutls_x509_crt_set_key_usage(crt_, GNUTLS_KEY_DIGITAL_SIGNATURE);
      if (role == Role::Server) {
        const unsigned char lo[4] = {127, 0, 0, 1};
        gnutls_x509_crt_set_subject_alt_name(crt_, GNUTLS_SAN_IPADDRESS, lo, 4, GNUTLS_FSAN_SET);
        gnutls_x509_crt_set_key_purpose_oid(crt_, GNUTLS_KP_TLS_WWW_SERVER, 0);
      } else {
        gnutls_x509_crt_set_key_purpose_oid(crt_, GNUTLS_KP_TLS_WWW_CLIENT, 0);
      }
    }
    // A null issuer means the key signs its own certificate; otherwise the issuer's certificate
    // and key sign this one.
    const TestCert& signer = issuer != nullptr ? *issuer : *this;
    if (issuer != nullptr) {
      id_len = sizeof id;
      // The issuer's subject key id becomes this certificate's authority key id, which links the
      // certificate to the CA that signed it.
      gnutls_x509_crt_get_subject_key_id(issuer->crt_, id, &id_len, nullptr);
      gnutls_x509_crt_set_authority_key_id(crt_, id, id_len);
    }
    // A failed signature is reported as a test failure but does not abort construction, so the
    // certificate may still be exported unsigned.
    EXPECT_EQ(gnutls_x509_crt_sign2(crt_, signer.crt_, signer.key_, GNUTLS_DIG_SHA256, 0), 0);
  }
  ~TestCert() {
    gnutls_x509_crt_deinit(crt_);
    gnutls_x509_privkey_deinit(key_);
  }
  TestCert(const TestCert&) = delete;
  TestCert& operator=(const TestCert&) = delete;

  Bytes pem() const { return cert(GNUTLS_X509_FMT_PEM); }
  Bytes der() const { return cert(GNUTLS_X509_FMT_DER); }
  Bytes key_pem() const {
    gnutls_datum_t d{};
    gnutls_x509_privkey_export2(key_, GNUTLS_X509_FMT_PEM, &d);
    return take(d);
  }
  Bytes key_der() const {
    gnutls_datum_t d{};
    gnutls_x509_privkey_export2(key_, GNUTLS_X509_FMT_DER, &d);
    return take(d);
  }

 private:
  Bytes cert(gnutls_x509_crt_fmt_t fmt) const {
    gnutls_datum_t d{};
    gnutls_x509_crt_export2(crt_, fmt, &d);
    return take(d);
  }
  gnutls_x509_crt_t crt_ = nullptr;
  gnutls_x509_privkey_t key_ = nullptr;
};

// Members are built in declaration order, so each CA exists before the certificate that points at
// it; stranger is signed by other_ca, which no server in these tests trusts.
struct Pki {
  TestCert server_ca{"server ca", TestCert::Role::Ca};
  TestCert client_ca{"client ca", TestCert::Role::Ca};
  TestCert other_ca{"other ca", TestCert::Role::Ca};
  TestCert server{"server", TestCert::Role::Server, &server_ca};
  TestCert client{"client", TestCert::Role::Client, &client_ca};
  TestCert stranger{"stranger", TestCert::Role::Client, &other_ca};
};

// Borrows b's storage without copying it, so b must outlive every use of the datum; the const_cast
// exists only because gnutls_datum_t holds a non-const pointer.
gnutls_datum_t datum(const Bytes& b) {
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// A blocking HTTP/2 client over TLS: submit requests, then pump until a condition holds.
class H2Client {
 public:
  // Filled by the nghttp2 callbacks: status stays 0 when no HEADERS came, closed is set once the
  // stream ends by any means, and error holds the close code.
  struct Response {
    int status = 0;
    std::map<std::string, std::string> headers;
    Bytes body;
    size_t data_frames = 0;
    bool closed = false;
    uint32_t error = 0;
  };

  // Frees in dependency order: the HTTP/2 session, then the TLS session that uses the credentials,
  // then the credentials, then the socket.
  ~H2Client() {
    if (h2_ != nullptr) nghttp2_session_del(h2_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
    if (fd_ >= 0) ::close(fd_);
  }

  // TCP, TLS (server checked against the CA and 127.0.0.1) and the HTTP/2 preface.
  // False when the TLS handshake fails.
  bool connect(uint16_t port, const Bytes& ca_pem, const TestCert* cert) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On failure fd_ stays open and is closed by the destructor.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // With this 200 ms receive timeout, gnutls_record_recv returns GNUTLS_E_AGAIN often enough
    // that the handshake loop and run_until can check their deadlines.
    timeval tv{0, 200'000};  // lets the pump check its deadline
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

    gnutls_certificate_allocate_credentials(&cred_);
    const gnutls_datum_t ca = datum(ca_pem);
    gnutls_certificate_set_x509_trust_mem(cred_, &ca, GNUTLS_X509_FMT_PEM);
    // Without a cert no client certificate is offered, which is how the tests exercise a client
    // that sends none.
    if (cert != nullptr) {
      const Bytes c = cert->pem();
      const Bytes k = cert->key_pem();
      const gnutls_datum_t cd = datum(c);
      const gnutls_datum_t kd = datum(k);
      gnutls_certificate_set_x509_key_mem(cred_, &cd, &kd, GNUTLS_X509_FMT_PEM);
    }
    // GNUTLS_NO_SIGNAL keeps a send to a peer that has closed from raising SIGPIPE, so run_until
    // sees an error instead.
    gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL);
    gnutls_set_default_priority(tls_);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_);
    gnutls_session_set_verify_cert(tls_, "127.0.0.1", 0);
    const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h2")), 2};
    gnutls_alpn_set_protocols(tls_, &alpn, 1, 0);
    gnutls_transport_set_int(tls_, fd_);
    int rc;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Non-fatal results, such as GNUTLS_E_AGAIN from the receive timeout, are retried until the
    // handshake ends or 10 s pass.
    do {
      rc = gnutls_handshake(tls_);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0 &&
             std::chrono::steady_clock::now() < deadline);
    if (rc < 0) return false;

    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_close);
    nghttp2_session_client_new(&h2_, cbs, this);
    nghttp2_session_callbacks_del(cbs);
    // Only queues the client SETTINGS; nothing reaches the socket until run_until calls
    // nghttp2_session_mem_send.
    nghttp2_submit_settings(h2_, NGHTTP2_FLAG_NONE, nullptr, 0);
    return true;
  }

  int32_t post(const Bytes& body, const std::string& authority = "dns.example.test") {
    // Builds name/value pairs that point into the strings without copying them, so those strings
    // must live at least until nghttp2_submit_request returns.
    auto nv = [](const char* n, const std::string& v) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n)),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), strlen(n),
                        v.size(), NGHTTP2_NV_FLAG_NONE};
    };
    const std::string method = "POST", scheme = "https", path = "/dns-query",
                      type = "application/dns-message";
    const nghttp2_nv headers[] = {nv(":method", method),    nv(":scheme", scheme),
                                  nv(":authority", authority), nv(":path", path),
                                  nv("content-type", type), nv("accept", type)};
    // A std::list keeps each element at a fixed address as more requests are posted, since the
    // data provider holds a raw pointer to it; the pair is the body and the count of bytes already
    // sent.
    bodies_.push_back({body, 0});
    nghttp2_data_provider prd{};
    prd.source.ptr = &bodies_.back();
    // Copies at most len bytes from the current offset and sets EOF when the offset reaches the
    // end; an empty body gives n = 0 and EOF on the first call.
    prd.read_callback = [](nghttp2_session*, int32_t, uint8_t* buf, size_t len, uint32_t* flags,
                           nghttp2_data_source* src, void*) -> ssize_t {
      auto& b = *static_cast<std::pair<Bytes, size_t>*>(src->ptr);
      const size_t n = std::min(len, b.first.size() - b.second);
      std::memcpy(buf, b.first.data() + b.second, n);
      b.second += n;
      if (b.second == b.first.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    // 6 is the element count of headers; the returned stream id keys responses.
    const int32_t id = nghttp2_submit_request(h2_, nullptr, headers, 6, &prd, nullptr);
    // Creates an empty Response for the stream at once, so callers can test responses[id].closed
    // before any frame for it arrives.
    responses[id];
    return id;
  }

  // Pumps frames until done() holds; false when the connection ends first or after 10 s.
  bool run_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    uint8_t buf[16384];
    while (!done()) {
      // Once the connection has ended, the loop returns false unless done() already held at the
      // top of this pass.
      if (eof || std::chrono::steady_clock::now() >= deadline) return false;
      const uint8_t* out = nullptr;
      ssize_t n;
      // Drains every frame nghttp2 has queued; a zero return means nothing is left to send.
      while ((n = nghttp2_session_mem_send(h2_, &out)) > 0) {
        ssize_t off = 0;
        while (off < n) {
          const ssize_t w = gnutls_record_send(tls_, out + off, static_cast<size_t>(n - off));
          // On AGAIN or INTERRUPTED the same remaining bytes are sent again, since off did not
          // move.
          if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) continue;
          if (w < 0) {
            eof = true;
            // A send error ends the connection, but the result can still be true when the awaited
            // streams had closed before it.
            return done();
          }
          off += w;
        }
      }
      // Sending can itself close streams, since nghttp2 runs on_close during mem_send, so done()
      // is checked again before a read that may wait up to 200 ms.
      if (done()) break;
      const ssize_t r = gnutls_record_recv(tls_, buf, sizeof buf);
      if (r == GNUTLS_E_AGAIN || r == GNUTLS_E_INTERRUPTED) continue;
      // Zero is the peer's orderly close and a negative value is a fatal error; both set eof, and
      // the loop top then returns false unless done() holds.
      if (r <= 0) {
        eof = true;
        continue;
      }
      // Runs on_header, on_data, on_frame and on_close on this thread before returning, so
      // responses is up to date when done() is next called.
      nghttp2_session_mem_recv(h2_, buf, static_cast<size_t>(r));
    }
    return true;
  }

  // True once the stream closed, whether it ended normally or was reset; callers tell these apart
  // by status and error.
  bool run_until_closed(int32_t id) {
    return run_until([&] { return responses[id].closed; });
  }

  std::map<int32_t, Response> responses;
  bool eof = false;
  bool goaway = false;
  // Stays -1 until a GOAWAY arrives; GOAWAY can name 0 as its last stream.
  int32_t goaway_last = -1;

 private:
  static int on_header(nghttp2_session*, const nghttp2_frame* f, const uint8_t* n, size_t nl,
                       const uint8_t* v, size_t vl, uint8_t, void* self) {
    // A name that repeats within a response overwrites the earlier value in the map.
    auto& r = static_cast<H2Client*>(self)->responses[f->hd.stream_id];
    const std::string name(reinterpret_cast<const char*>(n), nl);
    const std::string value(reinterpret_cast<const char*>(v), vl);
    if (name == ":status") r.status = std::stoi(value);
    r.headers[name] = value;
    return 0;
  }
  static int on_data(nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len,
                     void* self) {
    auto& body = static_cast<H2Client*>(self)->responses[id].body;
    body.insert(body.end(), d, d + len);
    return 0;
  }
  static int on_frame(nghttp2_session*, const nghttp2_frame* f, void* self) {
    auto& c = *static_cast<H2Client*>(self);
    // Counts DATA frames per stream so tests can check that a body was split by the server's
    // max_frame.
    if (f->hd.type == NGHTTP2_DATA) ++c.responses[f->hd.stream_id].data_frames;
    if (f->hd.type == NGHTTP2_GOAWAY) {
      c.goaway = true;
      c.goaway_last = f->goaway.last_stream_id;
    }
    return 0;
  }
  static int on_close(nghttp2_session*, int32_t id, uint32_t error, void* self) {
    // error is 0 for a stream that ended normally, otherwise the RST_STREAM code, e.g.
    // NGHTTP2_REFUSED_STREAM.
    auto& r = static_cast<H2Client*>(self)->responses[id];
    r.closed = true;
    r.error = error;
    return 0;
  }

  int fd_ = -1;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  nghttp2_session* h2_ = nullptr;
  std::list<std::pair<Bytes, size_t>> bodies_;
};

class DohServerTest : public ::testing::Test {
 protected:
  // Key generation runs once for the whole suite; every test shares the same CAs and certificates
  // through pki_.
  static void SetUpTestSuite() { pki_ = new Pki; }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }

  static DohServerOptions options(ClientCertMode mode = ClientCertMode::Require) {
    DohServerOptions o;
    // DER for the server's own credentials, PEM for the CA: both forms are read.
    o.cert_chain = {pki_->server.der()};
    o.key = pki_->server.key_der();
    o.client_cas = {pki_->client_ca.pem()};
    o.client_cert = mode;
    return o;
  }

  // The client trusts only server_ca, so the server's certificate chain is what gets checked.
  static bool connect(H2Client& c, uint16_t port, const TestCert* cert) {
    return c.connect(port, pki_->server_ca.pem(), cert);
  }

  static Pki* pki_;
};

Pki* DohServerTest::pki_ = nullptr;

TEST_F(DohServerTest, AnswersFromTheTableAndRecordsTheRequest) {
  DohServer server(options());
  const Bytes reply = dns_reply_a("example.com", {192, 0, 2, 1});
  server.table().add("example.com", kTypeA, reply);

  H2Client c;
  ASSERT_TRUE(connect(c, server.port(), &pki_->client));
  // The mixed-case name still gets the entry added as "example.com" (asserted below), and the
  // answer carries this query's id 0x1234.
  const Bytes query = dns_query(0x1234, "Example.COM", kTypeA);
  const int32_t known = c.post(query);
  const int32_t unknown = c.post(dns_query(0x0007, "missing.test", kTypeA));
  ASSERT_TRUE(c.run_until([&] { return c.responses[known].closed && c.responses[unknown].closed; }));

  EXPECT_EQ(c.responses[known].status, 200);
  EXPECT_EQ(c.responses[known].headers["content-type"], "application/dns-message");
  EXPECT_EQ(c.responses[known].body, dns_with_id(reply, 0x1234));
  const Bytes& miss = c.responses[unknown].body;
  // 12 bytes is the DNS header; bytes 0-1 are the ID, which must echo 0x0007, and the low four
  // bits of byte 3 are the RCODE.
  ASSERT_GE(miss.size(), 12u);
  EXPECT_EQ(miss[0] << 8 | miss[1], 0x0007);
  EXPECT_EQ(miss[3] & 0x0F, 2) << "SERVFAIL by default";

  // Affects later misses only: the next unknown name gets RCODE 3, NXDOMAIN, rather than 2.
  server.table().set_miss(MissAnswer::NxDomain);
  const int32_t nx = c.post(dns_query(0x0008, "missing.test", kTypeA));
  ASSERT_TRUE(c.run_until_closed(nx));
  ASSERT_GE(c.responses[nx].body.size(), 12u);
  EXPECT_EQ(c.responses[nx].body[3] & 0x0F, 3);

  const auto reqs = server.requests();
  // Three requests: both misses are recorded alongside the hit.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].scheme, "https");
  EXPECT_EQ(reqs[0].authority, "dns.example.test");
  EXPECT_EQ(reqs[0].path, "/dns-query");
  EXPECT_EQ(reqs[0].body, query);
  EXPECT_EQ(reqs[0].client_cert_der, pki_->client.der());
  EXPECT_EQ(reqs[0].connection, 1u);
  const std::vector<std::pair<std::string, std::string>> headers{
      {"content-type", "application/dns-message"}, {"accept", "application/dns-message"}};
  // Pseudo-header fields are kept apart in method, scheme, authority and path; headers holds only
  // regular fields, in the order sent.
  EXPECT_EQ(reqs[0].headers, headers);
  const auto st = server.stats();
  EXPECT_EQ(st.connections, 1u);
  EXPECT_EQ(st.handshakes, 1u);
  EXPECT_EQ(st.handshake_failures, 0u);
}

TEST_F(DohServerTest, ScriptedRepliesInOrderThenTheDefault) {
  DohServer server(options());
  server.table().add("a.test", kTypeA, dns_reply_a("a.test", {10, 0, 0, 1}));
  DohReply failing;
  failing.status = 500;
  // An empty body replaces the DNS answer, so the client sees status 500 with no payload.
  failing.body = Bytes{};
  DohReply raw;
  raw.body = Bytes{'h', 'i'};
  raw.content_type = "text/plain";
  DohReply reset;
  reset.kind = DohReply::Kind::ResetStream;
  server.script(failing);
  server.script(raw);
  server.script(reset);
  DohReply cut;
  cut.body = Bytes(40000, 1);
  // The client gets exactly 20000 of the 40000 body bytes and then RST_STREAM with INTERNAL_ERROR.
  cut.reset_after = 20000;
  server.script(cut);

  H2Client c;
  ASSERT_TRUE(connect(c, server.port(), &pki_->client));
  std::vector<int32_t> ids;
  for (uint16_t i = 0; i < 5; ++i) {
    ids.push_back(c.post(dns_query(i, "a.test", kTypeA)));
    ASSERT_TRUE(c.run_until_closed(ids.back()));  // one at a time: the script's order is fixed
  }
  EXPECT_EQ(c.responses[ids[0]].status, 500);
  EXPECT_TRUE(c.responses[ids[0]].body.empty());
  EXPECT_EQ(c.responses[ids[1]].status, 200);
  EXPECT_EQ(c.responses[ids[1]].headers["content-type"], "text/plain");
  EXPECT_EQ(c.responses[ids[1]].body, (Bytes{'h', 'i'}));
  // Status 0 means no response HEADERS arrived before the reset.
  EXPECT_EQ(c.responses[ids[2]].status, 0);
  EXPECT_EQ(c.responses[ids[2]].error, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(c.responses[ids[3]].status, 200);
  EXPECT_EQ(c.responses[ids[3]].body.size(), 20000u);
  EXPECT_EQ(c.responses[ids[3]].error, static_cast<uint32_t>(NGHTTP2_INTERNAL_ERROR));
  // The script is used up after four requests, so the fifth falls to the default reply: the
  // table's answer with this query's id 4.
  EXPECT_EQ(c.responses[ids[4]].status, 200);
  EXPECT_EQ(c.responses[ids[4]].body, dns_with_id(dns_reply_a("a.test", {10, 0, 0, 1}), 4));
}

TEST_F(DohServerTest, LargeBodiesArriveWholeAcrossSeveralDataFrames) {
  DohServer server(options());
  H2Client c;
  ASSERT_TRUE(connect(c, server.port(), &pki_->client));
  // 65535 is HTTP/2's default stream window and 65536 is one byte more; at 10000 bytes per frame
  // both take 7 DATA frames (6 full, then 5535 or 5536).
  for (size_t size : {size_t{65535}, size_t{65536}}) {
    DohReply big;
    big.body = Bytes(size, 0xAB);
    big.max_frame = 10000;
    server.script(big);
    const int32_t id = c.post(dns_query(1, "big.test", kTypeA));
    ASSERT_TRUE(c.run_until_closed(id)) << size;
    EXPECT_EQ(c.responses[id].body, *big.body);
    EXPECT_GE(c.responses[id].data_frames, 7u) << size;
  }
}

TEST_F(DohServerTest, AHeldOrDelayedReplyDoesNotBlockOtherStreams) {
  DohServer server(options());
  DohReply held;
  held.hold = true;
  held.body = Bytes{'h'};
  DohReply delayed;
  delayed.delay = 50ms;
  delayed.body = Bytes{'d'};
  server.script(held);
  server.script(delayed);

  H2Client c;
  ASSERT_TRUE(connect(c, server.port(), &pki_->client));
  // One at a time, so that the script's order is the streams' order.
  const int32_t first = c.post(dns_query(1, "x.test", kTypeA));
  // Waiting until the server has recorded each request before posting the next binds the held
  // reply to first and the delayed one to second.
  ASSERT_TRUE(c.run_until([&] { return server.stats().requests == 1; }));
  const int32_t second = c.post(dns_query(2, "x.test", kTypeA));
  ASSERT_TRUE(c.run_until([&] { return server.stats().requests == 2; }));
  const int32_t third = c.post(dns_query(3, "x.test", kTypeA));
  // Third is answered by the default reply while first is still held and second waits 50 ms, so
  // neither blocks another stream.
  ASSERT_TRUE(c.run_until([&] { return c.responses[third].closed && c.responses[second].closed; }));
  EXPECT_FALSE(c.responses[first].closed);
  EXPECT_EQ(c.responses[second].body, Bytes{'d'});

  server.release_held();
  ASSERT_TRUE(c.run_until_closed(first));
  EXPECT_EQ(c.responses[first].body, Bytes{'h'});
}

TEST_F(DohServerTest, GoawayAfterStreamsRefusesLaterOnes) {
  DohServer server(options());
  server.set_goaway_after(1);
  H2Client c;
  ASSERT_TRUE(connect(c, server.port(), &pki_->client));
  const int32_t first = c.post(dns_query(1, "x.test", kTypeA));
  const int32_t second = c.post(dns_query(2, "x.test", kTypeA));
  // Both requests go out before any GOAWAY, so the server completes the first, names it as the
  // last stream and refuses the second; the result is left unchecked because the assertions below
  // check each outcome.
  c.run_until([&] { return c.responses[first].closed && c.responses[second].closed && c.eof; });
  EXPECT_TRUE(c.goaway);
  EXPECT_EQ(c.goaway_last, first);
  EXPECT_EQ(c.responses[first].status, 200);
  EXPECT_EQ(c.responses[second].status, 0);
  EXPECT_EQ(c.responses[second].error, static_cast<uint32_t>(NGHTTP2_REFUSED_STREAM));
  // The refused stream is counted in stats().refused_streams but never recorded as a request.
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_TRUE(c.eof) << "the server closes once its streams are done";
}

TEST_F(DohServerTest, GoawayImmediatelyAndOnDemand) {
  DohServer server(options());
  // GOAWAY goes out right after the handshake with last stream 0, so even the first request is not
  // processed.
  server.set_goaway_after(0);
  {
    H2Client c;
    ASSERT_TRUE(connect(c, server.port(), &pki_->client));
    const int32_t id = c.post(dns_query(1, "x.test", kTypeA));
    c.run_until([&] { return c.eof; });
    EXPECT_TRUE(c.goaway);
    EXPECT_EQ(c.goaway_last, 0);
    EXPECT_EQ(c.responses[id].status, 0);
  }
  // nullopt returns the server to never sending GOAWAY on its own, for the second client.
  server.set_goaway_after(std::nullopt);
  H2Client c;
  ASSERT_TRUE(connect(c, server.port(), &pki_->client));
  const int32_t id = c.post(dns_query(1, "x.test", kTypeA));
  ASSERT_TRUE(c.run_until_closed(id));
  server.goaway_all();
  c.run_until([&] { return c.eof; });
  EXPECT_TRUE(c.goaway);
  // goaway_all names the last stream the connection took, here the one already answered.
  EXPECT_EQ(c.goaway_last, id);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(DohServerTest, TcpCloseWithoutGoaway) {
  DohServer server(options());
  DohReply close;
  close.kind = DohReply::Kind::CloseTcp;
  server.script(close);
  H2Client c;
  ASSERT_TRUE(connect(c, server.port(), &pki_->client));
  const int32_t id = c.post(dns_query(1, "x.test", kTypeA));
  // The stream never closes: the connection ends first, so run_until_closed returns false with eof
  // set.
  EXPECT_FALSE(c.run_until_closed(id));
  EXPECT_TRUE(c.eof);
  EXPECT_FALSE(c.goaway);
  // The server updates its counters on its own thread, so the test polls rather than reading
  // stats() once.
  EXPECT_TRUE(server.wait_for([](const DohServerStats& s) { return s.open_connections == 0; }));

  // close_all drops a live connection the same way.
  H2Client d;
  ASSERT_TRUE(connect(d, server.port(), &pki_->client));
  const int32_t first = d.post(dns_query(2, "x.test", kTypeA));
  ASSERT_TRUE(d.run_until_closed(first));
  server.close_all();
  // close_all returns only once the connections are closed, so no wait is needed here.
  EXPECT_EQ(server.stats().open_connections, 0u);
  EXPECT_FALSE(d.run_until([&] { return d.goaway; }));
  EXPECT_TRUE(d.eof);
}

// A fixed port is bound again at once (by the next test, or a repeat) while the connection the
// last server closed still lingers on it.
TEST_F(DohServerTest, AFixedPortIsBoundAgainWhileAConnectionTheLastServerClosedLingers) {
  uint16_t port = 0;
  {
    DohServer first(options());
    port = first.port();
    H2Client c;
    ASSERT_TRUE(connect(c, port, &pki_->client));
    ASSERT_TRUE(c.run_until_closed(c.post(dns_query(1, "x.test", kTypeA))));
    first.close_all();  // the server closes first: its end of the connection stays on the port
    // Waiting for eof makes sure the close has reached the client before the first server is
    // destroyed.
    ASSERT_TRUE(c.run_until([&] { return c.eof; }));
  }
  DohServerOptions o = options();
  o.port = port;
  // Binding the same port again must neither throw nor move to another port.
  EXPECT_EQ(DohServer(o).port(), port);
}

TEST_F(DohServerTest, ClientCertificateModes) {
  struct Case {
    const char* name;
    ClientCertMode mode;
    const TestCert* cert;
    bool accepted;
  };
  // A certificate from a foreign CA is refused even in Optional mode, while None accepts the
  // connection without asking for the certificate.
  const Case cases[] = {
      {"require, none sent", ClientCertMode::Require, nullptr, false},
      {"require, foreign CA", ClientCertMode::Require, &pki_->stranger, false},
      {"require, good", ClientCertMode::Require, &pki_->client, true},
      {"optional, none sent", ClientCertMode::Optional, nullptr, true},
      {"optional, foreign CA", ClientCertMode::Optional, &pki_->stranger, false},
      {"none asked", ClientCertMode::None, &pki_->client, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    DohServer server(options(k.mode));
    H2Client c;
    // With TLS 1.3 the client's handshake ends before the server has checked its
    // certificate: a refusal may show only on the first read.
    const bool tls = connect(c, server.port(), k.cert);
    bool answered = false;
    int32_t id = 0;
    if (tls) {
      id = c.post(dns_query(1, "x.test", kTypeA));
      // Accepted means a 200 answer; a refused client may fail the handshake or lose the
      // connection on its first read.
      answered = c.run_until_closed(id) && c.responses[id].status == 200;
    }
    EXPECT_EQ(answered, k.accepted);
    // Each case makes one handshake, counted as a success or a failure; the server may count it
    // after the client has returned, hence the wait.
    ASSERT_TRUE(server.wait_for([](const DohServerStats& s) {
      return s.handshakes + s.handshake_failures == 1;
    }));
    EXPECT_EQ(server.stats().handshakes, k.accepted ? 1u : 0u);
    EXPECT_EQ(server.requests().size(), k.accepted ? 1u : 0u);
    if (k.accepted) {
      // In None mode the server does not ask for a certificate, so none is recorded even though
      // the client has one.
      const bool sent = k.cert != nullptr && k.mode != ClientCertMode::None;
      EXPECT_EQ(server.requests()[0].client_cert_der, sent ? k.cert->der() : Bytes{});
    }
  }
}

TEST_F(DohServerTest, ListensOnIpv6Loopback) {
  DohServerOptions o = options();
  o.address = "::1";
  DohServer server(o);
  // A nonzero port shows that the socket was bound on the IPv6 loopback.
  EXPECT_NE(server.port(), 0);
  EXPECT_EQ(server.address(), "::1");
}

TEST_F(DohServerTest, UnreadableCredentialsThrow) {
  DohServerOptions o = options();
  // Three bytes cannot be read as a private key, so construction throws.
  o.key = Bytes{1, 2, 3};
  EXPECT_THROW(DohServer{o}, std::runtime_error);
}

TEST_F(DohServerTest, NghttpxFrontsTheBackendWithClientCertificates) {
  if (!nghttpx_available()) GTEST_SKIP() << "nghttpx is not installed";
  NghttpxOptions o;
  // PEM for the server credentials and DER for the client CA, the reverse of options(), so the
  // harness is checked with both encodings.
  o.cert_chain = {pki_->server.pem()};
  o.key = pki_->server.key_pem();
  o.client_cas = {pki_->client_ca.der()};
  NghttpxHarness proxy(o);
  const Bytes reply = dns_reply_a("example.com", {192, 0, 2, 7});
  proxy.table().add("example.com", kTypeA, reply);

  H2Client c;
  ASSERT_TRUE(connect(c, proxy.port(), &pki_->client)) << proxy.log();
  const Bytes query = dns_query(0xBEEF, "example.com", kTypeA);
  const int32_t id = c.post(query);
  ASSERT_TRUE(c.run_until_closed(id)) << proxy.log();
  EXPECT_EQ(c.responses[id].status, 200);
  EXPECT_EQ(c.responses[id].headers["content-type"], "application/dns-message");
  EXPECT_EQ(c.responses[id].body, dns_with_id(reply, 0xBEEF));
  const auto reqs = proxy.backend_requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/dns-query");
  // The host the backend sees is the client's :authority.
  EXPECT_EQ(reqs[0].host, "dns.example.test");
  EXPECT_EQ(reqs[0].body, query);

  // Neither a client without a certificate nor one signed by a foreign CA may get an answer,
  // whether refused in the handshake or on the first read.
  for (const TestCert* refused : std::array<const TestCert*, 2>{nullptr, &pki_->stranger}) {
    H2Client d;
    if (connect(d, proxy.port(), refused)) {
      const int32_t rid = d.post(query);
      EXPECT_FALSE(d.run_until_closed(rid) && d.responses[rid].status == 200);
    }
  }
  // Only the accepted client's request ever reached the backend.
  EXPECT_EQ(proxy.backend_requests().size(), 1u);
}

}  // namespace
}  // namespace norvale::testing
