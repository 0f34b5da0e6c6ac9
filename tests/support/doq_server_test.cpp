// Self-tests of the DNS-over-QUIC test server, driven by a small blocking ngtcp2 client over
// GnuTLS that can present a client certificate, resume a session and send its query as 0-RTT.
#include <arpa/inet.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quic_glue.h"
#include "support/dns_table.h"
#include "support/doq_server.h"
#include "support/pem_convert.h"
#include "support/test_pki.h"

namespace norvale::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quic::now_ns;

constexpr uint16_t kTypeA = 1;
constexpr uint64_t kCryptoError = 0x100;  // QUIC: TLS alert n is transport error 0x100 + n
constexpr uint8_t kAlertCertificateRequired = 116;
constexpr uint8_t kAlertBadCertificate = 42;

// Prepends the 2-byte big-endian length that DoQ puts before each message. For example, a 300-byte
// message gets the prefix 0x01 0x2C, which is 300 >> 8 and then the low byte of 300.
Bytes framed(const Bytes& message) {
  Bytes out;
  out.reserve(2 + message.size());
  out.push_back(static_cast<uint8_t>(message.size() >> 8));
  out.push_back(static_cast<uint8_t>(message.size()));
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// A session ticket and the server's transport parameters, what a resumed connection needs.
struct Ticket {
  // Session data as GnuTLS exports it after a NewSessionTicket. It is given back to
  // gnutls_session_set_data to resume.
  Bytes session;
  // The server's transport parameters as they stood when the ticket arrived. A resumed client
  // hands them to ngtcp2 as the early remote parameters, which 0-RTT needs before the server's own
  // arrive.
  ngtcp2_transport_params params{};
};

// A blocking DoQ client: queue queries, then pump the connection until a condition holds.
class QuicClient {
 public:
  // Per-query state. stream stays -1 until a stream is opened. sent counts the bytes ngtcp2 has
  // accepted from out. fin_sent turns true once all of out has gone with FIN. in gathers the
  // server's bytes.
  struct Query {
    Bytes out;
    int64_t stream = -1;
    size_t sent = 0;
    bool fin_sent = false;
    Bytes in;
    bool fin = false;      // the server finished its side
    bool closed = false;   // the stream is closed
    std::optional<uint64_t> reset;  // closed with this application error
  };

  // The ngtcp2 connection is deleted before the GnuTLS session that it holds as its native handle.
  ~QuicClient() {
    if (q_ != nullptr) ngtcp2_conn_del(q_);
    if (tls_ != nullptr) gnutls_deinit(tls_);
    if (cred_ != nullptr) gnutls_certificate_free_credentials(cred_);
    if (fd_ >= 0) ::close(fd_);
  }

  // Socket, TLS and QUIC state; nothing is sent before the first pump. With a ticket the
  // session is resumed and queries queued before the handshake go out as 0-RTT.
  void start(uint16_t port, const Issued* cert, const Ticket* resume = nullptr,
             bool ipv6 = false) {
    const auto& pki = TestPki::get();
    const int family = ipv6 ? AF_INET6 : AF_INET;
    fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (ipv6) {
      auto* local = reinterpret_cast<sockaddr_in6*>(&local_);
      local->sin6_family = AF_INET6;
      local->sin6_addr = in6addr_loopback;
      auto* remote = reinterpret_cast<sockaddr_in6*>(&remote_);
      *remote = *local;
      remote->sin6_port = htons(port);
      local_len_ = remote_len_ = sizeof(sockaddr_in6);
    } else {
      auto* local = reinterpret_cast<sockaddr_in*>(&local_);
      local->sin_family = AF_INET;
      local->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      auto* remote = reinterpret_cast<sockaddr_in*>(&remote_);
      *remote = *local;
      remote->sin_port = htons(port);
      local_len_ = remote_len_ = sizeof(sockaddr_in);
    }
    // The local port is left at zero, so the kernel picks one, and getsockname then reads back the
    // chosen port.
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&local_), local_len_), 0);
    // The address handed to ngtcp2 must be the same bytes on every call.
    ASSERT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&local_), &local_len_), 0);
    // Connecting lets plain send/recv be used and limits received datagrams to the server's
    // address.
    ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&remote_), remote_len_), 0);

    // The client's own callbacks are set on top of the crypto callbacks from the glue.
    ngtcp2_callbacks cb = quic::crypto_callbacks(quic::Side::Client);
    cb.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len,
                                  void*) {
      return quic::fill_new_cid(cid, token, len) ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
    };
    cb.handshake_completed = on_handshake_completed;
    cb.recv_stream_data = on_stream_data;
    cb.stream_close = on_stream_close;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // Client receive windows: 128 KiB per bidirectional stream it opens and 1 MiB for the whole
    // connection. on_stream_data grows both as data arrives.
    params.initial_max_stream_data_bidi_local = 128 * 1024;
    params.initial_max_data = 1024 * 1024;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    // Random bytes for the connection IDs. The destination ID uses 18 of them and the source ID
    // uses 17.
    uint8_t ids[2][18];
    gnutls_rnd(GNUTLS_RND_RANDOM, ids, sizeof ids);
    ngtcp2_cid dcid, scid;
    ngtcp2_cid_init(&dcid, ids[0], 18);
    ngtcp2_cid_init(&scid, ids[1], 17);
    // this is passed as user_data, and the static callbacks below cast it back.
    ASSERT_EQ(ngtcp2_conn_client_new(&q_, &dcid, &scid, &path(), NGTCP2_PROTO_VER_V1, &cb,
                                     &settings, &params, nullptr, this),
              0);

    gnutls_certificate_allocate_credentials(&cred_);
    // The server certificate is checked against the test root, which is loaded as PEM.
    const std::string root = certs_to_pem({pki.root_der});
    const gnutls_datum_t root_d{reinterpret_cast<unsigned char*>(const_cast<char*>(root.data())),
                                static_cast<unsigned>(root.size())};
    gnutls_certificate_set_x509_trust_mem(cred_, &root_d, GNUTLS_X509_FMT_PEM);
    // A null cert means the client presents no certificate. The refusal test relies on this.
    if (cert != nullptr) {
      const std::string c = certs_to_pem({cert->cert_der});
      const std::string k = key_to_pem(cert->key_der);
      const gnutls_datum_t cd{reinterpret_cast<unsigned char*>(const_cast<char*>(c.data())),
                              static_cast<unsigned>(c.size())};
      const gnutls_datum_t kd{reinterpret_cast<unsigned char*>(const_cast<char*>(k.data())),
                              static_cast<unsigned>(k.size())};
      ASSERT_EQ(gnutls_certificate_set_x509_key_mem(cred_, &cd, &kd, GNUTLS_X509_FMT_PEM), 0);
    }
    // GNUTLS_NO_END_OF_EARLY_DATA is needed because QUIC does not send the EndOfEarlyData message,
    // and early data must be enabled for resumption to try 0-RTT.
    ASSERT_EQ(gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA |
                                     GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_SIGNAL),
              0);
    // TLS 1.3 only, with middlebox compatibility mode off, since QUIC does not allow it.
    ASSERT_EQ(gnutls_priority_set_direct(
                  tls_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE", nullptr),
              0);
    gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_);
    // The server certificate must match the loopback IP literal of the chosen family.
    gnutls_session_set_verify_cert(tls_, ipv6 ? "::1" : "127.0.0.1", 0);
    const gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("doq")), 3};
    // Mandatory ALPN makes the handshake fail unless the server selects "doq".
    gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    // on_ticket runs after each NewSessionTicket is processed.
    gnutls_handshake_set_hook_function(tls_, GNUTLS_HANDSHAKE_NEW_SESSION_TICKET,
                                       GNUTLS_HOOK_POST, on_ticket);
    ASSERT_EQ(ngtcp2_crypto_gnutls_configure_client_session(tls_), 0);
    // ngtcp2_crypto reaches the connection through the session pointer. on_ticket also uses it to
    // find this client.
    ref_.get_conn = [](ngtcp2_crypto_conn_ref* r) {
      return static_cast<QuicClient*>(r->user_data)->q_;
    };
    ref_.user_data = this;
    gnutls_session_set_ptr(tls_, &ref_);
    // With a ticket, the saved session and transport parameters make 0-RTT keys available at once.
    // Queries queued before the first pump are then written as early data.
    if (resume != nullptr) {
      ASSERT_EQ(gnutls_session_set_data(tls_, resume->session.data(), resume->session.size()), 0);
      ngtcp2_conn_set_early_remote_transport_params(q_, &resume->params);
      early_attempted_ = true;
    }
    ngtcp2_conn_set_tls_native_handle(q_, tls_);
  }

  // Only queues the bytes and returns their index for reply() and query(). Nothing is sent until a
  // pump.
  size_t send(const Bytes& stream_bytes) {
    Query q;
    q.out = stream_bytes;
    queries_.push_back(std::move(q));
    return queries_.size() - 1;
  }

  // Pumps packets until done() holds; false when the connection ends first or after 10 s.
  bool run_until(const std::function<bool()>& done) {
    const uint64_t deadline = now_ns() + 10 * NGTCP2_SECONDS;
    while (!done()) {
      // Returning done() here means a condition that became true as the connection ended still
      // counts as met.
      if (closed_ || now_ns() >= deadline) return done();
      open_streams();
      flush();
      if (closed_ || done()) continue;
      // Sleep no later than the next ngtcp2 timer or the overall deadline.
      const uint64_t wake = std::min(ngtcp2_conn_get_expiry(q_), deadline);
      const uint64_t now = now_ns();
      // Nanoseconds are rounded up to whole milliseconds so poll does not wake just before the
      // timer and spin. For example, 1.2 ms left gives a timeout of 2.
      const int timeout = wake <= now ? 0 : static_cast<int>((wake - now + 999'999) / 1'000'000);
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, timeout) > 0) read_all();
      // Timers cover retransmission and the idle timeout. An idle close comes back as an error and
      // is recorded by close_on.
      if (!closed_ && now_ns() >= ngtcp2_conn_get_expiry(q_)) {
        const int rv = ngtcp2_conn_handle_expiry(q_, now_ns());
        if (rv != 0) close_on(rv);
      }
    }
    return true;
  }

  bool handshake() { return run_until([&] { return handshake_done_; }); }
  // The reply's bytes once the server finished the stream; nothing when the stream or the
  // connection ended otherwise.
  std::optional<Bytes> reply(size_t i) {
    // A stream that is reset, or a connection that ends first, sets closed without fin, so the
    // result is nullopt.
    run_until([&] { return queries_[i].fin || queries_[i].closed; });
    if (!queries_[i].fin) return std::nullopt;
    return queries_[i].in;
  }
  std::optional<Ticket> ticket() {
    // Stays nullopt if the connection closes or 10 s pass before a ticket arrives.
    run_until([&] { return ticket_.has_value(); });
    return ticket_;
  }
  // Sends CONNECTION_CLOSE with an application error.
  void close(uint64_t code, const std::string& reason) {
    // The close is written once and not retransmitted. closed_ stops any further pumping.
    const ngtcp2_connection_close_error ce = quic::application_close(code, reason);
    uint8_t buf[1500];
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(q_, nullptr, nullptr, buf,
                                                              sizeof buf, &ce, now_ns());
    if (n > 0) [[maybe_unused]] auto w = ::send(fd_, buf, static_cast<size_t>(n), 0);
    closed_ = true;
  }

  const Query& query(size_t i) const { return queries_[i]; }
  bool closed() const { return closed_; }
  bool idle_closed() const { return idle_closed_; }
  // The server's CONNECTION_CLOSE, when one came.
  std::optional<ngtcp2_connection_close_error> peer_close() const { return peer_close_; }
  // This only means that the server did not refuse early data. Before the handshake completes it
  // reads true for any resumed attempt.
  bool early_accepted() const { return early_attempted_ && !early_rejected_; }

 private:
  // The path is rebuilt from the same stored addresses on every call, so ngtcp2 always sees
  // identical bytes.
  const ngtcp2_path& path() {
    path_ = {{reinterpret_cast<ngtcp2_sockaddr*>(&local_), local_len_},
             {reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remote_len_},
             nullptr};
    return path_;
  }

  // Streams are opened in queue order. The loop stops at the first refusal, such as the stream
  // limit being reached, and later pumps try again.
  void open_streams() {
    for (size_t i = 0; i < queries_.size(); ++i) {
      Query& q = queries_[i];
      if (q.stream >= 0 || q.closed) continue;
      if (ngtcp2_conn_open_bidi_stream(q_, &q.stream, nullptr) != 0) return;
      streams_[q.stream] = i;
    }
  }

  // Writes every packet ngtcp2 has ready, packing data from several queries into one packet where
  // it fits.
  void flush() {
    uint8_t buf[1500];
    ngtcp2_pkt_info pi{};
    const uint64_t ts = now_ns();
    size_t next = 0;
    while (!closed_) {
      Query* q = nullptr;
      // Skips queries that have no stream yet, have sent everything, or whose stream has closed.
      while (next < queries_.size() &&
             (queries_[next].stream < 0 || queries_[next].fin_sent || queries_[next].closed)) {
        ++next;
      }
      ngtcp2_vec v{};
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (next < queries_.size()) {
        q = &queries_[next];
        v = {q->out.data() + q->sent, q->out.size() - q->sent};
        // FIN goes with the data, so each query's stream ends with its last byte. MORE asks ngtcp2
        // to report NGTCP2_ERR_WRITE_MORE while the packet still has room.
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE | NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize written = -1;
      const ngtcp2_ssize n =
          ngtcp2_conn_writev_stream(q_, nullptr, &pi, buf, sizeof buf, &written, flags,
                                    q ? q->stream : -1, q ? &v : nullptr, q ? 1 : 0, ts);
      // written can be set even when n is WRITE_MORE, so progress is counted before n is examined.
      if (q != nullptr && written >= 0) {
        q->sent += static_cast<size_t>(written);
        if (q->sent == q->out.size()) q->fin_sent = true;
      }
      if (n < 0) {
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        // A query that cannot be written now is passed over for the rest of this flush, and the
        // next pump tries it again.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          ++next;
          continue;
        }
        close_on(static_cast<int>(n));
        return;
      }
      // Zero means nothing is left to send.
      if (n == 0) break;
      [[maybe_unused]] auto w = ::send(fd_, buf, static_cast<size_t>(n), 0);
    }
    // Tells ngtcp2 when these packets left, for its pacing.
    ngtcp2_conn_update_pkt_tx_time(q_, ts);
  }

  void read_all() {
    // Large enough for any UDP datagram.
    uint8_t buf[65536];
    while (!closed_) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      // EAGAIN means the socket is drained.
      if (n < 0) return;
      const int rv = ngtcp2_conn_read_pkt(q_, &path(), nullptr, buf, static_cast<size_t>(n),
                                          now_ns());
      if (rv != 0) close_on(rv);
      // Resending after a 0-RTT rejection happens here, once ngtcp2 has returned from the packet,
      // not inside the handshake callback.
      if (rejected_pending_) reopen_after_rejection();
    }
  }

  // For DRAINING (the peer closed) and CLOSING, the close error is kept so tests can check its
  // type, code and reason. An idle close leaves peer_close_ empty.
  void close_on(int liberr) {
    if (liberr == NGTCP2_ERR_DRAINING || liberr == NGTCP2_ERR_CLOSING) {
      ngtcp2_connection_close_error ce;
      ngtcp2_conn_get_connection_close_error(q_, &ce);
      peer_close_ = ce;
    }
    idle_closed_ = liberr == NGTCP2_ERR_IDLE_CLOSE;
    closed_ = true;
  }

  // ngtcp2 drops the streams sent as 0-RTT once told of the rejection: send them again.
  void reopen_after_rejection() {
    // Every query is reset so open_streams and flush send it again on new 1-RTT streams. Bytes
    // already received are kept in in.
    rejected_pending_ = false;
    streams_.clear();
    for (auto& q : queries_) {
      q.stream = -1;
      q.sent = 0;
      q.fin_sent = false;
    }
  }

  static int on_handshake_completed(ngtcp2_conn* conn, void* user) {
    auto& c = *static_cast<QuicClient*>(user);
    c.handshake_done_ = true;
    // ngtcp2 cannot see GnuTLS refuse early data: ask GnuTLS, then tell ngtcp2.
    if (c.early_attempted_ && (gnutls_session_get_flags(c.tls_) & GNUTLS_SFLAGS_EARLY_DATA) == 0) {
      c.early_rejected_ = true;
      c.rejected_pending_ = true;
      // After this call ngtcp2 drops the 0-RTT streams. reopen_after_rejection then sends the
      // queries again from read_all.
      if (ngtcp2_conn_early_data_rejected(conn) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    return 0;
  }

  static int on_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                            const uint8_t* data, size_t len, void* user, void*) {
    auto& c = *static_cast<QuicClient*>(user);
    // Credit is returned as soon as bytes arrive, so the server never stalls on stream or
    // connection flow control.
    ngtcp2_conn_extend_max_stream_offset(conn, id, len);
    ngtcp2_conn_extend_max_offset(conn, len);
    auto it = c.streams_.find(id);
    // Data for a stream with no query is ignored, for example one dropped after a rejection.
    if (it == c.streams_.end()) return 0;
    Query& q = c.queries_[it->second];
    q.in.insert(q.in.end(), data, data + len);
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) q.fin = true;
    return 0;
  }

  static int on_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user,
                             void*) {
    auto& c = *static_cast<QuicClient*>(user);
    auto it = c.streams_.find(id);
    if (it == c.streams_.end()) return 0;
    Query& q = c.queries_[it->second];
    q.closed = true;
    // reset is recorded only when ngtcp2 reports an application error code, as happens with
    // RESET_STREAM.
    if (flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) q.reset = code;
    return 0;
  }

  static int on_ticket(gnutls_session_t tls, unsigned, unsigned, unsigned incoming,
                       const gnutls_datum_t*) {
    // Only tickets received from the server are stored, not ones this side would send.
    if (!incoming) return 0;
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(tls));
    auto& c = *static_cast<QuicClient*>(ref->user_data);
    gnutls_datum_t d{};
    if (gnutls_session_get_data2(tls, &d) != 0) return 0;
    Ticket t;
    t.session.assign(d.data, d.data + d.size);
    gnutls_free(d.data);
    const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(c.q_);
    // Without the server's transport parameters no ticket is stored, because 0-RTT could not use
    // it.
    if (p == nullptr) return 0;
    t.params = *p;
    c.ticket_ = std::move(t);
    return 0;
  }

  int fd_ = -1;
  sockaddr_storage local_{}, remote_{};
  socklen_t local_len_ = 0, remote_len_ = 0;
  ngtcp2_path path_{};
  ngtcp2_conn* q_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  std::vector<Query> queries_;
  // Maps a stream ID to its index in queries_. It is cleared when 0-RTT is rejected.
  std::map<int64_t, size_t> streams_;
  std::optional<Ticket> ticket_;
  std::optional<ngtcp2_connection_close_error> peer_close_;
  bool handshake_done_ = false;
  bool closed_ = false;
  bool idle_closed_ = false;
  bool early_attempted_ = false;
  bool early_rejected_ = false;
  // Set in the handshake callback and consumed by read_all.
  bool rejected_pending_ = false;
};

// Server options using the test PKI. Client certificates are required unless another mode is
// passed.
DoqServerOptions options(ClientCertMode mode = ClientCertMode::Require) {
  DoqServerOptions o;
  use_test_pki(o);
  o.client_cert = mode;
  return o;
}

// The RCODE is the low 4 bits of the DNS header's fourth byte, so 0x83 gives 3. A message shorter
// than 4 bytes gives -1.
int rcode(const Bytes& reply) { return reply.size() >= 4 ? reply[3] & 0x0F : -1; }

TEST(DoqServerTest, AnswersFromTheTableAndRecordsTheQueryAndConnection) {
  const auto& pki = TestPki::get();
  DoqServer server(options());
  const Bytes answer = dns_reply_a("example.test", {192, 0, 2, 1});
  server.table().add("example.test", kTypeA, answer);

  QuicClient c;
  c.start(server.port(), &pki.client_ecdsa);
  // The mixed-case name is expected to find the lower-case table entry.
  const Bytes query = dns_query(0, "Example.TEST", kTypeA);
  const size_t known = c.send(framed(query));
  const size_t unknown = c.send(framed(dns_query(0, "missing.test", kTypeA)));
  EXPECT_EQ(c.reply(known), framed(answer));
  const auto miss = c.reply(unknown);
  ASSERT_TRUE(miss.has_value());
  ASSERT_GE(miss->size(), 2u + 12u);
  // The 2-byte length prefix is skipped before reading the RCODE. 2 is SERVFAIL.
  EXPECT_EQ(rcode(Bytes(miss->begin() + 2, miss->end())), 2) << "SERVFAIL by default";
  // Bytes 2 and 3 of the framed reply are the DNS message ID.
  EXPECT_EQ((*miss)[2] << 8 | (*miss)[3], 0) << "message id 0 on the wire";

  server.table().set_miss(MissAnswer::NxDomain);
  const size_t nx = c.send(framed(dns_query(0, "missing.test", kTypeA)));
  const auto nx_reply = c.reply(nx);
  ASSERT_TRUE(nx_reply.has_value());
  EXPECT_EQ(rcode(Bytes(nx_reply->begin() + 2, nx_reply->end())), 3);

  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].connection, 1u);
  EXPECT_EQ(reqs[0].raw, framed(query));
  EXPECT_EQ(reqs[0].message, query);
  EXPECT_FALSE(reqs[0].early);
  EXPECT_EQ(reqs[0].client_cert_der, pki.client_ecdsa.cert_der);
  // IDs of client-initiated bidirectional streams are multiples of 4.
  EXPECT_EQ(reqs[0].stream_id % 4, 0) << "client-initiated bidirectional streams";
  EXPECT_NE(reqs[0].stream_id, reqs[1].stream_id);

  const auto conns = server.connections();
  ASSERT_EQ(conns.size(), 1u);
  EXPECT_TRUE(conns[0].handshake_completed);
  EXPECT_FALSE(conns[0].resumed);
  EXPECT_FALSE(conns[0].early_data_accepted);
  EXPECT_EQ(conns[0].client_cert_der, pki.client_ecdsa.cert_der);
  // 0x0403 is the TLS 1.3 code point of ECDSA-SECP256R1-SHA256.
  EXPECT_EQ(conns[0].client_sig_scheme, std::optional<uint16_t>(0x0403));
  EXPECT_EQ(conns[0].client_sig_name, "ECDSA-SECP256R1-SHA256");

  c.close(kDoqNoError, "done");
  // The server records the client's close asynchronously, so the test waits until the connection
  // is counted closed.
  ASSERT_TRUE(server.wait_for([](const DoqServerStats& s) { return s.open_connections == 0; }));
  const auto closed = server.connections();
  EXPECT_EQ(closed[0].peer_close_code, std::optional<uint64_t>(kDoqNoError));
  EXPECT_TRUE(closed[0].peer_close_application);
  EXPECT_EQ(closed[0].peer_close_reason, "done");
  const auto st = server.stats();
  EXPECT_EQ(st.connections, 1u);
  EXPECT_EQ(st.handshakes, 1u);
  EXPECT_EQ(st.handshake_failures, 0u);
  EXPECT_EQ(st.requests, 3u);
  EXPECT_EQ(st.tickets, 1u);
}

TEST(DoqServerTest, ServesOnIpv6Loopback) {
  const auto& pki = TestPki::get();
  DoqServerOptions o = options();
  o.address = "::1";
  DoqServer server(o);
  const Bytes answer = dns_reply_a("example.test", {192, 0, 2, 1});
  server.table().add("example.test", kTypeA, answer);
  QuicClient c;
  c.start(server.port(), &pki.client_ecdsa, nullptr, true);
  EXPECT_EQ(c.reply(c.send(framed(dns_query(0, "example.test", kTypeA)))), framed(answer));
}

TEST(DoqServerTest, RefusesAClientWithoutACertificateUnderTheCa) {
  const auto& pki = TestPki::get();
  struct Case {
    const char* name;
    const Issued* cert;
    uint8_t alert;
  };
  // Each refusal surfaces as a transport error of 0x100 plus the alert. certificate_required gives
  // 0x174 and bad_certificate gives 0x12a.
  const Case cases[] = {
      {"no certificate", nullptr, kAlertCertificateRequired},
      {"foreign CA", &pki.server_other_root, kAlertBadCertificate},
  };
  // Both cases share one server, so its stats show two failed handshakes.
  DoqServer server(options());
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    QuicClient c;
    c.start(server.port(), k.cert);
    const size_t q = c.send(framed(dns_query(0, "example.test", kTypeA)));
    EXPECT_FALSE(c.reply(q).has_value());
    EXPECT_TRUE(c.closed());
    ASSERT_TRUE(c.peer_close().has_value());
    EXPECT_EQ(c.peer_close()->type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT);
    EXPECT_EQ(c.peer_close()->error_code, kCryptoError + k.alert);
  }
  const auto st = server.stats();
  EXPECT_EQ(st.handshakes, 0u);
  EXPECT_EQ(st.handshake_failures, 2u);
  EXPECT_EQ(st.requests, 0u);

  // With the certificate optional, a client without one gets its answer.
  DoqServer optional(options(ClientCertMode::Optional));
  QuicClient c;
  c.start(optional.port(), nullptr);
  EXPECT_TRUE(c.reply(c.send(framed(dns_query(0, "example.test", kTypeA)))).has_value());
  EXPECT_TRUE(optional.requests().at(0).client_cert_der.empty());
}

class DoqResumption : public ::testing::TestWithParam<bool> {};

TEST_P(DoqResumption, ZeroRttIsAcceptedOrRejectedAsConfigured) {
  const bool accept = GetParam();
  const auto& pki = TestPki::get();
  DoqServer server(options());
  const Bytes answer = dns_reply_a("example.test", {192, 0, 2, 1});
  server.table().add("example.test", kTypeA, answer);
  const Bytes query = framed(dns_query(0, "example.test", kTypeA));

  std::optional<Ticket> ticket;
  {
    QuicClient first;
    first.start(server.port(), &pki.client_ecdsa);
    ASSERT_TRUE(first.reply(first.send(query)).has_value());
    ticket = first.ticket();
    ASSERT_TRUE(ticket.has_value());
  }
  // Applies only to the second connection, which is accepted after this call.
  server.set_accept_early_data(accept);

  QuicClient second;
  second.start(server.port(), &pki.client_ecdsa, &*ticket);
  const size_t q = second.send(query);  // queued before the handshake: sent as 0-RTT
  // When early data is rejected, the client resends the query over 1-RTT, so the answer arrives
  // either way.
  EXPECT_EQ(second.reply(q), framed(answer));
  EXPECT_EQ(second.early_accepted(), accept);
  // An early query is answered before the server sees the client's Finished.
  ASSERT_TRUE(second.run_until([&] { return server.stats().handshakes == 2; }));

  const auto conns = server.connections();
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_TRUE(conns[1].resumed);
  EXPECT_EQ(conns[1].early_data_accepted, accept);
  EXPECT_EQ(conns[1].client_cert_der, pki.client_ecdsa.cert_der) << "kept by the session";
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_FALSE(reqs[0].early);
  EXPECT_EQ(reqs[1].connection, 2u);
  EXPECT_EQ(reqs[1].early, accept);
  EXPECT_EQ(reqs[1].raw, query);
  const auto st = server.stats();
  EXPECT_EQ(st.resumed, 1u);
  EXPECT_EQ(st.early_accepted, accept ? 1u : 0u);
  EXPECT_EQ(st.early_requests, accept ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(AcceptAndReject, DoqResumption, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Accept" : "Reject"; });

TEST(DoqServerTest, ScriptedRepliesAndProtocolErrors) {
  const auto& pki = TestPki::get();
  DoqServer server(options());
  const Bytes query = framed(dns_query(0, "example.test", kTypeA));
  // Builds a DoqReply of the given kind and lets each case adjust its fields.
  auto reply = [](DoqReply::Kind kind, auto&& set) {
    DoqReply r;
    r.kind = kind;
    set(r);
    return r;
  };
  struct Case {
    const char* name;
    DoqReply reply;
    Bytes query;
    std::optional<Bytes> stream_bytes;  // what the client reads before the server's FIN
    std::optional<uint64_t> stream_reset;
    std::optional<uint64_t> connection_close;
  };
  // Each case uses a fresh connection, which consumes the one reply scripted just before it.
  const std::vector<Case> cases = {
      {"zero-length message",
       reply(DoqReply::Kind::Answer, [](DoqReply& r) { r.message = Bytes{}; }), query,
       Bytes{0, 0}, {}, {}},
      {"length without its message",
       reply(DoqReply::Kind::LengthOnly, [](DoqReply& r) { r.message = Bytes(40, 7); }), query,
       Bytes{0, 40}, {}, {}},
      {"raw bytes", reply(DoqReply::Kind::Raw, [](DoqReply& r) { r.raw = {9, 8, 7}; }), query,
       Bytes{9, 8, 7}, {}, {}},
      {"delayed answer",
       reply(DoqReply::Kind::Answer,
             [](DoqReply& r) {
               r.message = Bytes{1};
               r.delay = 50ms;
             }),
       query, Bytes{0, 1, 1}, {}, {}},
      {"stream reset",
       reply(DoqReply::Kind::ResetStream, [](DoqReply& r) { r.error_code = kDoqRequestCancelled; }),
       query, std::nullopt, kDoqRequestCancelled, {}},
      {"connection close",
       reply(DoqReply::Kind::CloseConnection,
             [](DoqReply& r) { r.error_code = kDoqExcessiveLoad; }),
       query, std::nullopt, {}, kDoqExcessiveLoad},
      {"nonzero message id", DoqReply{}, framed(dns_query(0x1234, "example.test", kTypeA)),
       std::nullopt, {}, kDoqProtocolError},
      {"prefix longer than the message", DoqReply{}, Bytes{0, 20, 0, 0, 1}, std::nullopt, {},
       kDoqProtocolError},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    server.script(k.reply);
    QuicClient c;
    c.start(server.port(), &pki.client_ecdsa);
    const size_t q = c.send(k.query);
    EXPECT_EQ(c.reply(q), k.stream_bytes);
    EXPECT_EQ(c.query(q).reset, k.stream_reset);
    if (k.connection_close) {
      // Connection-close cases pump until the close arrives, then check that it carries the
      // application error.
      c.run_until([&] { return c.closed(); });
      ASSERT_TRUE(c.peer_close().has_value());
      EXPECT_EQ(c.peer_close()->type, NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION);
      EXPECT_EQ(c.peer_close()->error_code, *k.connection_close);
    } else {
      EXPECT_FALSE(c.closed());
    }
  }
  // Only the nonzero-ID case and the bad-prefix case count as protocol errors.
  EXPECT_EQ(server.stats().protocol_errors, 2u);
  EXPECT_EQ(server.requests().back().raw, (Bytes{0, 20, 0, 0, 1}));
  // No message is recorded because the prefix did not match the bytes.
  EXPECT_FALSE(server.requests().back().message.has_value());
}

TEST(DoqServerTest, HeldRepliesWaitForRelease) {
  const auto& pki = TestPki::get();
  DoqServer server(options());
  DoqReply held;
  held.message = Bytes{5};
  held.hold = true;
  // Only the first finished stream takes the scripted hold. The second gets the default reply.
  server.script(held);
  QuicClient c;
  c.start(server.port(), &pki.client_ecdsa);
  const size_t first = c.send(framed(dns_query(0, "a.test", kTypeA)));
  const size_t second = c.send(framed(dns_query(0, "b.test", kTypeA)));
  // The second stream is answered while the first is held.
  ASSERT_TRUE(c.reply(second).has_value());
  EXPECT_FALSE(c.query(first).fin);
  server.release_held();
  // The held one-byte message 5 arrives framed as 0 1 5.
  EXPECT_EQ(c.reply(first), (Bytes{0, 1, 5}));
}

TEST(DoqServerTest, SlowHandshakeHoldsTheFirstFlight) {
  const auto& pki = TestPki::get();
  DoqServer server(options());
  server.set_handshake_delay(300ms);
  QuicClient c;
  const auto started = Clock::now();
  c.start(server.port(), &pki.client_ecdsa);
  ASSERT_TRUE(c.handshake());
  EXPECT_GE(Clock::now() - started, 300ms) << "the first flight was held back";
  // The delay applies only to connections accepted later, so the second client is not slowed.
  server.set_handshake_delay(0ms);
  QuicClient quick;
  quick.start(server.port(), &pki.client_ecdsa);
  EXPECT_TRUE(quick.reply(quick.send(framed(dns_query(0, "a.test", kTypeA)))).has_value());
}

TEST(DoqServerTest, ShortIdleTimeoutEndsAQuietConnection) {
  const auto& pki = TestPki::get();
  DoqServer server(options());
  // QUIC uses the smaller of the two peers' idle timeouts, so the server's 200 ms governs over the
  // client's 30 s.
  server.set_idle_timeout(200ms);
  QuicClient c;
  c.start(server.port(), &pki.client_ecdsa);
  ASSERT_TRUE(c.reply(c.send(framed(dns_query(0, "a.test", kTypeA)))).has_value());
  // Nothing more is sent: both ends give the connection up after the server's idle timeout.
  EXPECT_TRUE(c.run_until([&] { return c.closed(); }));
  EXPECT_TRUE(c.idle_closed());
  EXPECT_FALSE(c.peer_close().has_value()) << "an idle close is silent";
  EXPECT_TRUE(server.wait_for([](const DoqServerStats& s) { return s.open_connections == 0; }));
}

TEST(DoqServerTest, CloseAllSendsTheApplicationError) {
  const auto& pki = TestPki::get();
  DoqServer server(options());
  QuicClient c;
  c.start(server.port(), &pki.client_ecdsa);
  // The client's handshake is done before the server has its Finished.
  ASSERT_TRUE(c.run_until([&] { return server.stats().handshakes == 1; }));
  server.close_all(kDoqInternalError, "bye");
  EXPECT_TRUE(c.run_until([&] { return c.closed(); }));
  ASSERT_TRUE(c.peer_close().has_value());
  EXPECT_EQ(c.peer_close()->error_code, kDoqInternalError);
  // The close reason is a byte pointer and a length, not a terminated string.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(c.peer_close()->reason),
                        c.peer_close()->reasonlen),
            "bye");
}

}  // namespace
}  // namespace norvale::testing
