/*
 * Runs a DNS-over-QUIC test server on one loop thread. It polls a UDP socket and routes each
 * datagram by its destination connection id to a Conn, or accepts a new Conn backed by an ngtcp2
 * connection and a GnuTLS session. ngtcp2 callbacks gather CRYPTO and stream bytes. When a
 * stream's FIN arrives, the query is recorded under the shared mutex and answered with a scripted
 * or default DoqReply, either at once or later from the inherited due queue. Connections move from
 * Holding to Open, then to Closing or Draining, then to Dead, and the test thread reads the
 * per-connection records and counters that the loop updates under the mutex.
 */
#include "support/doq_server.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>

#include "quic_glue.h"
#include "support/client_hello.h"
#include "support/server_core.h"

namespace norvale::testing {
namespace {

using Clock = ServerClock;
using quic::now_ns;

// Our connection ids have this length, so short-header packets can be routed by their first
// bytes after the flags.
constexpr size_t kCidLen = 18;
// A query longer than its 2-byte prefix can announce is a framing error.
constexpr size_t kMaxQueryStream = 2 + 0xffff;
// Datagrams kept for a connection whose handshake is held back.
constexpr size_t kMaxHeld = 64;
// Size of the buffer every outgoing packet is built in; ngtcp2 writes no packet longer than the
// buffer it is given.
constexpr size_t kPacketBuf = 2048;

// QUIC handles only TLS 1.3, and the middlebox compatibility mode is not allowed over it.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";

// Turns a nanosecond count from ngtcp2 into a ServerClock point, so ngtcp2 expiries can be
// compared with hold and end deadlines in poll_timeout.
Clock::time_point from_ns(uint64_t ns) {
  return Clock::time_point(std::chrono::nanoseconds(ns));
}

// Connection ids become std::string keys byte for byte, so ids that contain zero bytes still key
// cid_map correctly.
std::string cid_key(const uint8_t* data, size_t len) {
  return std::string(reinterpret_cast<const char*>(data), len);
}

// GnuTLS has no public map from its signature ids to TLS code points.
std::optional<uint16_t> sig_code_point(int sign) {
  // Ids that are not mapped give nullopt, which leaves client_sig_scheme empty while
  // client_sig_name may still be set.
  switch (sign) {
    case GNUTLS_SIGN_RSA_SHA256: return 0x0401;
    case GNUTLS_SIGN_RSA_SHA384: return 0x0501;
    case GNUTLS_SIGN_RSA_SHA512: return 0x0601;
    case GNUTLS_SIGN_ECDSA_SECP256R1_SHA256: return 0x0403;
    case GNUTLS_SIGN_ECDSA_SECP384R1_SHA384: return 0x0503;
    case GNUTLS_SIGN_ECDSA_SECP521R1_SHA512: return 0x0603;
    case GNUTLS_SIGN_RSA_PSS_RSAE_SHA256: return 0x0804;
    case GNUTLS_SIGN_RSA_PSS_RSAE_SHA384: return 0x0805;
    case GNUTLS_SIGN_RSA_PSS_RSAE_SHA512: return 0x0806;
    case GNUTLS_SIGN_EDDSA_ED25519: return 0x0807;
    case GNUTLS_SIGN_EDDSA_ED448: return 0x0808;
    case GNUTLS_SIGN_RSA_PSS_SHA256: return 0x0809;
    case GNUTLS_SIGN_RSA_PSS_SHA384: return 0x080a;
    case GNUTLS_SIGN_RSA_PSS_SHA512: return 0x080b;
    default: return std::nullopt;
  }
}

// Serves as ngtcp2's log hook, used only when NORVALE_DOQ_DEBUG is set; it adds a newline after
// each formatted line.
void log_printf(void*, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stderr, format, ap);
  va_end(ap);
  std::fputc('\n', stderr);
}

// `in` gathers the client's query bytes and `early` records whether any of them came as 0-RTT.
// `out` holds the reply, and `sent` is the offset of its first byte that ngtcp2 has not yet taken.
struct Stream {
  Bytes in;
  bool early = false;
  bool finished = false;  // the client's FIN arrived
  Bytes out;
  size_t sent = 0;
  bool fin = false;  // send FIN after `out`
  bool fin_sent = false;

  // Before a reply is set, `out` is empty, so nothing is wanted. Once `fin` is set, the stream
  // wants writing until the FIN goes out, even if `out` is empty.
  bool wants_write() const { return fin ? !fin_sent : sent < out.size(); }
};

// Holding buffers datagrams until hold_until. Open feeds them to ngtcp2. Closing answers each one
// with close_pkt, and Draining ignores them until end_at. reap deletes Dead connections.
enum class ConnState { Holding, Open, Closing, Draining, Dead };

struct Conn {
  DoqServer::Impl* server = nullptr;
  uint64_t index = 0;
  ConnState state = ConnState::Holding;
  // Becomes the GnuTLS session pointer; ngtcp2's crypto helpers and the client-certificate check
  // get back to this Conn through its user_data.
  ngtcp2_crypto_conn_ref ref{};
  ngtcp2_conn* q = nullptr;
  gnutls_session_t tls = nullptr;
  sockaddr_storage remote{};
  socklen_t remote_len = 0;
  // Our first source id, put in cid_map by accept.
  std::string initial_scid;
  // Every key this connection added to cid_map, so reap can remove the ones that still point at
  // it.
  std::vector<std::string> cids;
  Clock::time_point hold_until{};
  // Datagrams with their senders, replayed in order by release; once kMaxHeld are queued, newer
  // ones are dropped.
  std::deque<std::pair<Bytes, std::pair<sockaddr_storage, socklen_t>>> held;
  Bytes close_pkt;  // resent for each packet that arrives while closing
  // The time when a Closing or Draining connection turns Dead: three PTOs after it entered that
  // state.
  Clock::time_point end_at{};
  std::map<int64_t, Stream> streams;
  std::vector<int64_t> finished;  // streams finished inside a callback, acted on after it
  // Set inside on_stream_data by an oversize query, and acted on by read_packet after ngtcp2
  // returns.
  bool protocol_error = false;
  bool handshake_done = false;
  // Keeps handshake_failures from counting the same connection twice.
  bool counted_failure = false;
  bool quiet = false;  // reads but sends nothing until released
  Bytes handshake_bytes;  // the client's handshake-level CRYPTO data not yet split into messages
  Bytes initial_bytes;    // the client's Initial CRYPTO data until its ClientHello is whole
  bool hello_read = false;
  bool unexpected_early_data = false;  // refused: the tickets allow none
};

}  // namespace

// Holds the server's GnuTLS objects, socket and connection tables, and runs the loop. ServerCore
// supplies `mu`, `cv`, `stats`, the recorded requests and the reply scripting and deferral that
// request_done and fire_due use.
struct DoqServer::Impl : ServerCore<DoqReply, DoqRequest, DoqServerStats, int64_t> {
  DoqServerOptions opts;
  gnutls_certificate_credentials_t cred = nullptr;
  gnutls_priority_t priority = nullptr;
  gnutls_anti_replay_t anti_replay = nullptr;
  gnutls_datum_t ticket_key{};
  int fd = -1;
  sockaddr_storage local{};  // handed to ngtcp2 as the same bytes every time
  socklen_t local_len = 0;
  DnsTable table;
  // Read once when Impl is built; it turns on ngtcp2 logging for every later connection.
  bool debug = std::getenv("NORVALE_DOQ_DEBUG") != nullptr;

  // Shared with the test's thread.
  bool accept_early = true;
  // Read under mu in accept, so a change only affects later connections; a positive value starts
  // them in Holding.
  std::chrono::milliseconds handshake_delay{0};
  // Also read in accept and passed to ngtcp2 as max_idle_timeout, where zero means no idle
  // timeout.
  std::chrono::milliseconds idle_timeout{0};
  // Copied into each new Conn in accept.
  bool quiet = false;
  // Indexes start at 1 and each accept pushes one entry, so entry i - 1 belongs to connection i.
  std::vector<DoqConnection> infos;  // by index - 1

  // The loop thread's own.
  std::map<uint64_t, std::unique_ptr<Conn>> conns;
  // Maps each connection-id key to a connection index; several keys can name the same connection.
  std::map<std::string, uint64_t> cid_map;
  // Starts at 1 so that index - 1 locates the connection's infos entry.
  uint64_t next_index = 1;

  // Tears down in the reverse order of the constructor's setup and zeroes the ticket key before
  // freeing it. Connection state is freed by run's final reap, not here.
  ~Impl() {
    if (fd >= 0) ::close(fd);
    if (anti_replay != nullptr) gnutls_anti_replay_deinit(anti_replay);
    if (ticket_key.data != nullptr) {
      gnutls_memset(ticket_key.data, 0, ticket_key.size);
      gnutls_free(ticket_key.data);
    }
    if (priority != nullptr) gnutls_priority_deinit(priority);
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }

  // Runs f on the connection's record and the stats under mu, then wakes waiters. The index must
  // be one that accept has already issued.
  template <typename F>
  void update_info(uint64_t index, F&& f) {
    {
      std::lock_guard lock(mu);
      f(infos[index - 1], stats);
    }
    cv.notify_all();
  }

  // ---- the loop ----

  void run() {
    // Each pass runs tasks queued by other threads, due deferred replies, timers, writes for every
    // connection and then deletion of Dead ones, and only then sleeps. Flushing after the
    // callbacks lets a reply set by act go out in the same pass.
    while (!stop.load()) {
      run_tasks();
      fire_due();
      on_timers();
      for (auto& [_, c] : conns) flush(*c);
      reap();

      // The wake descriptor lets other threads cut the wait short; the timeout is the earliest
      // pending deadline.
      pollfd fds[2] = {{wake_fd, POLLIN, 0}, {fd, POLLIN, 0}};
      // A failed poll, such as one interrupted by a signal, just starts the next pass.
      if (::poll(fds, 2, poll_timeout()) < 0) continue;
      if (fds[0].revents != 0) clear_wake();
      if (fds[1].revents & POLLIN) read_all();
    }
    // On stop, every connection is marked Dead so that reap frees its ngtcp2 and GnuTLS state and
    // removes its ids.
    for (auto& [_, c] : conns) c->state = ConnState::Dead;
    reap();
  }

  // Takes the earliest of the next deferred reply and each connection's deadline: the hold end,
  // ngtcp2's expiry (UINT64_MAX means none) or the close end. Dead connections have no deadline.
  int poll_timeout() const {
    std::optional<Clock::time_point> next = next_due();
    for (const auto& [_, c] : conns) {
      switch (c->state) {
        case ConnState::Holding:
          keep_earlier(next, c->hold_until);
          break;
        case ConnState::Open: {
          const uint64_t exp = ngtcp2_conn_get_expiry(c->q);
          if (exp != UINT64_MAX) keep_earlier(next, from_ns(exp));
          break;
        }
        case ConnState::Closing:
        case ConnState::Draining:
          keep_earlier(next, c->end_at);
          break;
        case ConnState::Dead:
          break;
      }
    }
    return poll_timeout_ms(next);
  }

  void on_timers() {
    // Each check reads the state afresh, so a connection that release leaves Open is also checked
    // for expiry in the same pass.
    const auto now = Clock::now();
    for (auto& [_, cp] : conns) {
      Conn& c = *cp;
      if (c.state == ConnState::Holding && now >= c.hold_until) release(c);
      // handle_expiry runs ngtcp2's timers; an idle or handshake timeout comes back as an error
      // that fail turns into an immediate end.
      if (c.state == ConnState::Open && now_ns() >= ngtcp2_conn_get_expiry(c.q)) {
        const int rv = ngtcp2_conn_handle_expiry(c.q, now_ns());
        if (rv != 0) fail(c, rv);
      }
      if ((c.state == ConnState::Closing || c.state == ConnState::Draining) && now >= c.end_at) {
        end(c);
      }
    }
  }

  // Drains the socket without blocking, at most 256 datagrams per pass, so timers and writes still
  // get a turn. Any recvfrom error, including EAGAIN, ends the batch.
  void read_all() {
    // 64 KiB holds any UDP payload, so no datagram is cut short.
    uint8_t buf[65536];
    for (int i = 0; i < 256; ++i) {
      sockaddr_storage from{};
      socklen_t from_len = sizeof from;
      const ssize_t n = ::recvfrom(fd, buf, sizeof buf, MSG_DONTWAIT,
                                   reinterpret_cast<sockaddr*>(&from), &from_len);
      if (n < 0) return;
      on_datagram(buf, static_cast<size_t>(n), from, from_len);
    }
  }

  void on_datagram(const uint8_t* data, size_t len, const sockaddr_storage& from,
                   socklen_t from_len) {
    ngtcp2_version_cid vc{};
    // A packet whose header cannot be parsed with our id length is dropped without reply.
    if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kCidLen) != 0) return;
    auto it = cid_map.find(cid_key(vc.dcid, vc.dcidlen));
    Conn* c = nullptr;
    if (it != cid_map.end()) {
      auto ci = conns.find(it->second);
      if (ci != conns.end()) c = ci->second.get();
    }
    // For an unknown id, only a packet that ngtcp2_accept takes as a valid first Initial starts a
    // connection; anything else is dropped.
    if (c == nullptr) {
      ngtcp2_pkt_hd hd{};
      if (ngtcp2_accept(&hd, data, len) != 0) return;
      c = accept(hd, from, from_len);
      // accept returns null when setup failed; that connection is already stored as Dead.
      if (c == nullptr) return;
    }
    switch (c->state) {
      case ConnState::Holding:
        if (c->held.size() < kMaxHeld) {
          c->held.push_back({Bytes(data, data + len), {from, from_len}});
        }
        break;
      case ConnState::Open:
        read_packet(*c, data, len, from, from_len);
        break;
      case ConnState::Closing:
        // Every datagram that reaches a Closing connection is answered with the same stored close
        // packet, sent back to that datagram's sender.
        send_packet(c->close_pkt.data(), c->close_pkt.size(), from, from_len);
        break;
      case ConnState::Draining:
      case ConnState::Dead:
        break;
    }
  }

  // The result is ignored: a failed or partial send is treated like UDP loss.
  void send_packet(const uint8_t* data, size_t len, const sockaddr_storage& to, socklen_t to_len) {
    [[maybe_unused]] auto n =
        ::sendto(fd, data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), to_len);
  }

  // ---- connections ----

  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) {
    // This is how ngtcp2's crypto helpers reach the connection from the GnuTLS session.
    return static_cast<Conn*>(ref->user_data)->q;
  }

  // Every connection, even one whose setup fails, gets an index and an infos entry and is counted
  // in connections and open_connections. A failed one is stored as Dead so that reap undoes the
  // open count.
  Conn* accept(const ngtcp2_pkt_hd& hd, const sockaddr_storage& from, socklen_t from_len) {
    auto cp = std::make_unique<Conn>();
    Conn& c = *cp;
    c.server = this;
    c.index = next_index++;
    c.remote = from;
    c.remote_len = from_len;
    c.ref.get_conn = get_conn;
    c.ref.user_data = &c;
    std::chrono::milliseconds delay, idle;
    {
      // The settings are copied under mu together with the info entry, so the test thread sees the
      // connection before any of its packets are read.
      std::lock_guard lock(mu);
      delay = handshake_delay;
      idle = idle_timeout;
      c.quiet = quiet;
      DoqConnection info;
      info.index = c.index;
      infos.push_back(std::move(info));
      ++stats.connections;
      ++stats.open_connections;
    }
    cv.notify_all();

    // A setup failure counts at once as a handshake failure.
    if (!start_quic(c, hd, idle) || !start_tls(c)) {
      c.state = ConnState::Dead;
      count_failure(c);
      conns.emplace(c.index, std::move(cp));
      return nullptr;
    }
    // With a delay of 0 the connection starts Open and on_datagram reads the packet that created
    // it straight away. With 200 ms it holds that packet and later ones until on_timers calls
    // release.
    c.hold_until = Clock::now() + delay;
    c.state = delay.count() > 0 ? ConnState::Holding : ConnState::Open;
    // The client's first packets name the id it chose; later ones name ours.
    add_cid(c, cid_key(hd.dcid.data, hd.dcid.datalen));
    add_cid(c, c.initial_scid);
    Conn* raw = &c;
    conns.emplace(c.index, std::move(cp));
    return raw;
  }

  // Replaces any earlier owner of the key; reap and on_remove_cid erase a key only while it still
  // names this connection.
  void add_cid(Conn& c, std::string key) {
    cid_map[key] = c.index;
    c.cids.push_back(std::move(key));
  }

  bool start_quic(Conn& c, const ngtcp2_pkt_hd& hd, std::chrono::milliseconds idle) {
    ngtcp2_callbacks cb = quic::crypto_callbacks(quic::Side::Server);
    cb.recv_crypto_data = on_crypto_data;
    cb.handshake_completed = on_handshake_completed;
    cb.recv_stream_data = on_stream_data;
    cb.stream_close = on_stream_close;
    cb.get_new_connection_id = on_new_cid;
    cb.remove_connection_id = on_remove_cid;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = now_ns();
    if (debug) settings.log_printf = log_printf;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    // DoQ uses only bidirectional streams, so a zero limit refuses unidirectional ones.
    params.initial_max_streams_bidi = opts.max_streams;
    params.initial_max_streams_uni = 0;
    // on_stream_data returns flow credit as soon as data arrives, so these windows only cap the
    // bytes in flight.
    params.initial_max_stream_data_bidi_remote = 128 * 1024;
    params.initial_max_data = 1024 * 1024;
    params.max_idle_timeout = static_cast<uint64_t>(idle.count()) * NGTCP2_MILLISECONDS;
    // Echoes the client's first destination id, which a server that does not use Retry must do.
    params.original_dcid = hd.dcid;
    params.stateless_reset_token_present = 1;
    gnutls_rnd(GNUTLS_RND_RANDOM, params.stateless_reset_token,
               sizeof params.stateless_reset_token);

    // A random id of exactly kCidLen bytes, so on_datagram can parse short headers that carry it.
    uint8_t scid_data[kCidLen];
    gnutls_rnd(GNUTLS_RND_RANDOM, scid_data, sizeof scid_data);
    ngtcp2_cid scid;
    ngtcp2_cid_init(&scid, scid_data, sizeof scid_data);
    c.initial_scid = cid_key(scid_data, sizeof scid_data);

    // `local` keeps the same bytes, so every path handed to ngtcp2 names the same local address.
    const ngtcp2_path path{
        {reinterpret_cast<ngtcp2_sockaddr*>(&local), local_len},
        {reinterpret_cast<ngtcp2_sockaddr*>(&c.remote), c.remote_len},
        nullptr};
    // The client's source id becomes our destination. `&c` is the user pointer that every callback
    // casts back to Conn, so the Conn must stay put; it sits behind a unique_ptr for that reason.
    return ngtcp2_conn_server_new(&c.q, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                  &params, nullptr, &c) == 0;
  }

  bool start_tls(Conn& c) {
    // Early data must be enabled on every session so that its tickets allow it; whether a
    // resumed connection's early data is taken is the anti-replay hook's call.
    unsigned flags = GNUTLS_SERVER | GNUTLS_NO_AUTO_SEND_TICKET | GNUTLS_NO_END_OF_EARLY_DATA | GNUTLS_NO_SIGNAL;
    // Issued tickets allow 0-RTT only when tickets_allow_early_data is set; otherwise
    // on_crypto_data refuses a ClientHello that offers it.
    if (opts.tickets_allow_early_data) flags |= GNUTLS_ENABLE_EARLY_DATA;
    if (gnutls_init(&c.tls, flags) < 0) return false;
    if (gnutls_priority_set(c.tls, priority) < 0) return false;
    if (!use_server_credentials(c.tls, cred, opts)) return false;
    // All sessions share one ticket key, so a ticket from one connection can resume another.
    if (gnutls_session_ticket_enable_server(c.tls, &ticket_key) < 0) return false;
    // The shared anti-replay context is what calls the add hook that the constructor installs.
    gnutls_anti_replay_enable(c.tls, anti_replay);
    // QUIC requires tickets to announce the maximum (RFC 9001, 4.6.1).
    if (opts.tickets_allow_early_data && gnutls_record_set_max_early_data_size(c.tls, 0xffffffffu) < 0) {
      return false;
    }
    if (ngtcp2_crypto_gnutls_configure_server_session(c.tls) != 0) return false;
    if (!require_alpn(c.tls, "doq")) return false;
    // The same pointer is read back by get_conn and by the client-certificate check set up in the
    // constructor.
    gnutls_session_set_ptr(c.tls, &c.ref);
    ngtcp2_conn_set_tls_native_handle(c.q, c.tls);
    return true;
  }

  void release(Conn& c) {
    c.state = ConnState::Open;
    // The queue is moved out before replay. If a packet ends the connection, the replay stops and
    // the remaining packets are discarded.
    auto held = std::move(c.held);
    // A moved-from deque is only valid with unspecified contents, so it is cleared explicitly.
    c.held.clear();
    for (auto& [pkt, from] : held) {
      if (c.state != ConnState::Open) break;
      read_packet(c, pkt.data(), pkt.size(), from.first, from.second);
    }
  }

  void read_packet(Conn& c, const uint8_t* data, size_t len, const sockaddr_storage& from,
                   socklen_t from_len) {
    // The path names the packet's own sender, so ngtcp2 can see a change of client address.
    const ngtcp2_path path{
        {reinterpret_cast<ngtcp2_sockaddr*>(&local), local_len},
        {reinterpret_cast<ngtcp2_sockaddr*>(const_cast<sockaddr_storage*>(&from)), from_len},
        nullptr};
    // ngtcp2 runs the callbacks below inside this call. A callback failure, such as the early-data
    // refusal in on_crypto_data, comes back here as rv.
    const int rv = ngtcp2_conn_read_pkt(c.q, &path, nullptr, data, len, now_ns());
    if (rv != 0) {
      fail(c, rv);
      return;
    }
    // Streams finished during the callbacks are handled only once read_pkt has returned. One
    // packet can finish several streams, and if an earlier one closes the connection, the rest are
    // skipped.
    auto finished = std::move(c.finished);
    c.finished.clear();
    for (int64_t id : finished) {
      if (c.state != ConnState::Open) break;
      request_done(c, id);
    }
    // An oversize query closes the connection with DoQ's protocol error code whether or not strict
    // mode is on.
    if (c.state == ConnState::Open && c.protocol_error) {
      update([](DoqServerStats& s) { ++s.protocol_errors; });
      close_app(c, kDoqProtocolError, "protocol error");
    }
  }

  // Counts at most once per connection and never after the handshake completed, so every close and
  // end path can call it.
  void count_failure(Conn& c) {
    if (c.handshake_done || c.counted_failure) return;
    c.counted_failure = true;
    update([](DoqServerStats& s) { ++s.handshake_failures; });
  }

  // A library error on the connection: close it as QUIC prescribes for that error.
  void fail(Conn& c, int liberr) {
    // The peer closed the connection. Its code, type and reason are recorded, and the connection
    // waits out three PTOs without sending anything.
    if (liberr == NGTCP2_ERR_DRAINING) {
      ngtcp2_connection_close_error ce;
      ngtcp2_conn_get_connection_close_error(c.q, &ce);
      update_info(c.index, [&](DoqConnection& info, DoqServerStats&) {
        info.peer_close_code = ce.error_code;
        info.peer_close_application =
            ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION;
        info.peer_close_reason.assign(reinterpret_cast<const char*>(ce.reason), ce.reasonlen);
      });
      count_failure(c);
      c.state = ConnState::Draining;
      c.end_at = Clock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(c.q));
      return;
    }
    // These errors need no close packet; the connection simply ends.
    if (liberr == NGTCP2_ERR_DROP_CONN || liberr == NGTCP2_ERR_IDLE_CLOSE ||
        liberr == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
      end(c);
      return;
    }
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    // Refused early data is reported as the unsupported_extension alert with a reason, instead of
    // the generic callback failure.
    if (c.unexpected_early_data) {
      static constexpr char kReason[] = "client sent unexpected early data";
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ce, GNUTLS_A_UNSUPPORTED_EXTENSION, reinterpret_cast<const uint8_t*>(kReason), sizeof kReason - 1);
    } else if (liberr == NGTCP2_ERR_CRYPTO) {
      // A TLS failure is reported with the alert GnuTLS raised.
      ngtcp2_connection_close_error_set_transport_error_tls_alert(
          &ce, ngtcp2_conn_get_tls_alert(c.q), nullptr, 0);
    } else {
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
    }
    send_close(c, ce);
  }

  void close_app(Conn& c, uint64_t code, const std::string& reason) {
    send_close(c, quic::application_close(code, reason));
  }

  // Writes one close packet and keeps it to resend while Closing, then ends three PTOs later. If
  // ngtcp2 writes nothing (n <= 0), the connection ends at once.
  void send_close(Conn& c, const ngtcp2_connection_close_error& ce) {
    count_failure(c);
    uint8_t buf[kPacketBuf];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(c.q, &ps.path, nullptr, buf,
                                                              sizeof buf, &ce, now_ns());
    if (n <= 0) {
      end(c);
      return;
    }
    c.close_pkt.assign(buf, buf + n);
    send_packet(buf, static_cast<size_t>(n), c.remote, c.remote_len);
    c.state = ConnState::Closing;
    c.end_at = Clock::now() + std::chrono::nanoseconds(3 * ngtcp2_conn_get_pto(c.q));
    // The connection will send nothing more, so drop_pending is given its index.
    drop_pending(c.index);
  }

  // Can be called more than once. The memory and ids are freed later by reap, because callers such
  // as on_timers and close_all are still iterating conns.
  void end(Conn& c) {
    if (c.state == ConnState::Dead) return;
    count_failure(c);
    c.state = ConnState::Dead;
    drop_pending(c.index);
  }

  void reap() {
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = *it->second;
      if (c.state != ConnState::Dead) {
        ++it;
        continue;
      }
      for (const auto& k : c.cids) {
        auto m = cid_map.find(k);
        // An id that add_cid has since given to another connection is left alone.
        if (m != cid_map.end() && m->second == c.index) cid_map.erase(m);
      }
      // The ngtcp2 connection goes first, since it holds the session as its native handle.
      if (c.q != nullptr) ngtcp2_conn_del(c.q);
      if (c.tls != nullptr) gnutls_deinit(c.tls);
      update([](DoqServerStats& s) { --s.open_connections; });
      it = conns.erase(it);
    }
  }

  // Writes every packet the connection has ready, stream data included.
  void flush(Conn& c) {
    // A quiet connection still reads packets but writes nothing, not even ACKs, until
    // release_flights clears the flag.
    if (c.state != ConnState::Open || c.quiet) return;
    uint8_t buf[kPacketBuf];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const uint64_t ts = now_ns();
    // A snapshot of the streams with output. Each id is looked up again in the loop and skipped
    // once it is gone or has nothing left.
    std::vector<int64_t> ready;
    for (const auto& [id, s] : c.streams) {
      if (s.wants_write()) ready.push_back(id);
    }
    size_t next = 0;
    while (true) {
      Stream* s = nullptr;
      int64_t id = -1;
      ngtcp2_vec v{};
      // With no stream chosen (id -1 and no vector), ngtcp2 writes only control frames, ACKs and
      // retransmissions.
      uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
      if (next < ready.size()) {
        auto it = c.streams.find(ready[next]);
        if (it == c.streams.end() || !it->second.wants_write()) {
          ++next;
          continue;
        }
        s = &it->second;
        id = it->first;
        v.base = s->out.data() + s->sent;
        v.len = s->out.size() - s->sent;
        // MORE lets ngtcp2 return NGTCP2_ERR_WRITE_MORE while the packet still has room, so the
        // next stream's data can share the packet.
        flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        if (s->fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
      ngtcp2_ssize written = -1;
      const ngtcp2_ssize n = ngtcp2_conn_writev_stream(c.q, &ps.path, &pi, buf, sizeof buf,
                                                       &written, flags, id, s ? &v : nullptr,
                                                       s ? 1 : 0, ts);
      // `written` counts the stream bytes taken even when the packet is not yet finished. A
      // 3000-byte reply can go partly into one packet and the rest into later ones, with `sent`
      // moving forward each time.
      if (s != nullptr && written >= 0) {
        s->sent += static_cast<size_t>(written);
        if (s->fin && s->sent == s->out.size()) s->fin_sent = true;
        if (!s->wants_write()) ++next;
      }
      if (n < 0) {
        // The same buffer keeps filling with the next stream's data.
        if (n == NGTCP2_ERR_WRITE_MORE) continue;
        // This stream cannot write now, so the loop moves to the next one; a later flush retries
        // it.
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
            n == NGTCP2_ERR_STREAM_NOT_FOUND) {
          ++next;
          continue;
        }
        fail(c, static_cast<int>(n));
        return;
      }
      // Zero means nothing more can go out now, either because the data is done or because
      // congestion control holds it back.
      if (n == 0) break;
      send_packet(buf, static_cast<size_t>(n), c.remote, c.remote_len);
    }
    // ngtcp2 uses the time of the last write for pacing.
    ngtcp2_conn_update_pkt_tx_time(c.q, ts);
  }

  // ---- ngtcp2 callbacks ----

  static int on_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                        void* user) {
    // Registers each id that fill_new_cid issues, so later short-header packets carrying it reach
    // this connection; failing makes ngtcp2 fail the connection.
    auto& c = *static_cast<Conn*>(user);
    if (!quic::fill_new_cid(cid, token, cidlen)) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.server->add_cid(c, cid_key(cid->data, cid->datalen));
    return 0;
  }

  static int on_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto& c = *static_cast<Conn*>(user);
    // The key stays in c.cids; reap's ownership check makes its later lookup harmless.
    auto it = c.server->cid_map.find(cid_key(cid->data, cid->datalen));
    if (it != c.server->cid_map.end() && it->second == c.index) c.server->cid_map.erase(it);
    return 0;
  }

  // Keeps the client's handshake-level messages (they arrive in order), then hands the bytes to
  // TLS as usual.
  static int on_crypto_data(ngtcp2_conn* q, ngtcp2_crypto_level level, uint64_t offset, const uint8_t* data,
                            size_t len, void* user) {
    auto& c = *static_cast<Conn*>(user);
    // The ClientHello is the first Initial message, and the 3-byte length after its type byte
    // tells when it is complete. For example, bytes 01 00 01 fc mean 4 + 508 = 512 bytes are
    // needed.
    if (level == NGTCP2_CRYPTO_LEVEL_INITIAL && !c.hello_read) {
      c.initial_bytes.insert(c.initial_bytes.end(), data, data + len);
      const auto& b = c.initial_bytes;
      if (b.size() >= 4 && b.size() >= 4 + ((size_t{b[1]} << 16) | (size_t{b[2]} << 8) | b[3])) {
        c.hello_read = true;
        const bool offered = client_hello_offers(b, kTlsExtEarlyData);
        c.server->update_info(c.index, [&](DoqConnection& info, DoqServerStats&) {
          info.client_offered_early_data = offered;
        });
        // Offering 0-RTT when tickets never allow it is refused: the failure makes read_pkt return
        // an error, and fail sends the alert chosen for unexpected_early_data.
        if (offered && !c.server->opts.tickets_allow_early_data) {
          c.unexpected_early_data = true;
          return NGTCP2_ERR_CALLBACK_FAILURE;
        }
      }
    }
    // Handshake messages are split by the same 4-byte header; a partial message waits in
    // handshake_bytes for the next call.
    if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE) {
      c.handshake_bytes.insert(c.handshake_bytes.end(), data, data + len);
      std::vector<Bytes> complete;
      while (c.handshake_bytes.size() >= 4) {
        const size_t n = (size_t{c.handshake_bytes[1]} << 16) | (size_t{c.handshake_bytes[2]} << 8) | c.handshake_bytes[3];
        if (c.handshake_bytes.size() < 4 + n) break;
        complete.emplace_back(c.handshake_bytes.begin(), c.handshake_bytes.begin() + static_cast<ptrdiff_t>(4 + n));
        c.handshake_bytes.erase(c.handshake_bytes.begin(), c.handshake_bytes.begin() + static_cast<ptrdiff_t>(4 + n));
      }
      if (!complete.empty()) {
        c.server->update_info(c.index, [&](DoqConnection& info, DoqServerStats&) {
          for (auto& m : complete) info.client_handshake_messages.push_back(std::move(m));
        });
      }
    }
    // Every byte still reaches TLS, so the recording above never changes the handshake, except for
    // the early-data refusal.
    return ngtcp2_crypto_recv_crypto_data_cb(q, level, offset, data, len, user);
  }

  static int on_handshake_completed(ngtcp2_conn*, void* user) {
    auto& c = *static_cast<Conn*>(user);
    Impl& m = *c.server;
    c.handshake_done = true;
    const bool resumed = gnutls_session_is_resumed(c.tls) != 0;
    const bool early = (gnutls_session_get_flags(c.tls) & GNUTLS_SFLAGS_EARLY_DATA) != 0;
    const Bytes cert = peer_leaf_cert(c.tls);
    // A resumed handshake carries no client signature, so no scheme is recorded for it.
    const int sign = resumed ? GNUTLS_SIGN_UNKNOWN : gnutls_sign_algorithm_get_client(c.tls);
    bool ticket = false;
    if (m.opts.session_tickets) {
      // Goes out as CRYPTO data once the handshake is done.
      ticket = gnutls_session_ticket_send(c.tls, 1, 0) == 0;
    }
    m.update_info(c.index, [&](DoqConnection& info, DoqServerStats& s) {
      info.handshake_completed = true;
      info.resumed = resumed;
      info.early_data_accepted = early;
      info.client_cert_der = cert;
      // sign > 0 skips GNUTLS_SIGN_UNKNOWN and negative error values.
      if (sign > 0) {
        info.client_sig_scheme = sig_code_point(sign);
        const char* name = gnutls_sign_get_name(static_cast<gnutls_sign_algorithm_t>(sign));
        if (name != nullptr) info.client_sig_name = name;
      }
      ++s.handshakes;
      if (resumed) ++s.resumed;
      if (early) ++s.early_accepted;
      if (ticket) ++s.tickets;
    });
    return 0;
  }

  static int on_stream_data(ngtcp2_conn* q, uint32_t flags, int64_t id, uint64_t,
                            const uint8_t* data, size_t len, void* user, void*) {
    auto& c = *static_cast<Conn*>(user);
    // The bytes are consumed at once: give the credit back.
    ngtcp2_conn_extend_max_stream_offset(q, id, len);
    ngtcp2_conn_extend_max_offset(q, len);
    // Creates the Stream on its first data, keyed by ngtcp2's stream id.
    Stream& s = c.streams[id];
    // Data for a stream whose query was already taken is ignored, though its credit was still
    // returned above.
    if (s.finished) return 0;
    // A stream may carry at most the 2-byte prefix plus 65535 bytes. For example, 60000 bytes
    // already buffered plus a 6000-byte chunk marks a protocol error and drops the chunk.
    if (s.in.size() + len > kMaxQueryStream) {
      c.protocol_error = true;
      return 0;
    }
    s.in.insert(s.in.end(), data, data + len);
    // A single early chunk marks the whole query as early.
    if (flags & NGTCP2_STREAM_DATA_FLAG_EARLY) s.early = true;
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
      s.finished = true;
      // request_done does not run here; read_packet handles these ids after read_pkt returns.
      c.finished.push_back(id);
    }
    return 0;
  }

  static int on_stream_close(ngtcp2_conn* q, uint32_t, int64_t id, uint64_t, void* user, void*) {
    auto& c = *static_cast<Conn*>(user);
    // After this erase, a later act for this id finds no stream and returns.
    c.streams.erase(id);
    c.server->drop_pending(c.index, id);
    // Each client stream that closes lets the client open one more, so max_streams limits
    // concurrent queries, not the total.
    if (!ngtcp2_conn_is_local_stream(q, id) && ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(q, 1);
    }
    return 0;
  }

  // ---- queries ----

  void request_done(Conn& c, int64_t id) {
    // The stream may be gone if the client reset it in the same packet.
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return;
    const Stream& s = it->second;
    DoqRequest r;
    r.connection = c.index;
    r.stream_id = id;
    r.raw = s.in;
    r.early = s.early;
    r.client_cert_der = peer_leaf_cert(c.tls);
    bool bad = true;
    // The stream must hold exactly one length-prefixed message: 00 1c followed by 28 bytes passes.
    // A message whose first two bytes are not zero is also bad, while messages shorter than two
    // bytes escape that check.
    if (s.in.size() >= 2) {
      const size_t len = static_cast<size_t>(s.in[0] << 8 | s.in[1]);
      if (len == s.in.size() - 2) {
        r.message = Bytes(s.in.begin() + 2, s.in.end());
        bad = len >= 2 && (s.in[2] != 0 || s.in[3] != 0);  // RFC 9250: message id 0
      }
    }
    DoqReply reply;
    {
      // Recording the request and picking the next reply happen under one lock, so scripted
      // replies follow the recorded order. A bad query in strict mode is recorded but uses up no
      // reply.
      std::lock_guard lock(mu);
      recorded.push_back(r);
      ++stats.requests;
      if (r.early) ++stats.early_requests;
      if (bad && opts.strict) ++stats.protocol_errors;
      if (!(bad && opts.strict)) reply = next_reply_locked();
    }
    cv.notify_all();
    if (bad && opts.strict) {
      close_app(c, kDoqProtocolError, "protocol error");
      return;
    }
    // If defer does not take the reply, the reply is applied now.
    if (!defer(c.index, id, reply)) act(c, id, reply);
  }

  void fire_due() {
    for (auto& p : take_due()) {
      auto it = conns.find(p.conn);
      // Replies for connections that closed, ended or were reaped in the meantime are dropped.
      if (it != conns.end() && it->second->state == ConnState::Open) {
        act(*it->second, p.stream, p.reply);
      }
    }
  }

  void act(Conn& c, int64_t id, const DoqReply& reply) {
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return;  // reset by the client meanwhile
    Stream& s = it->second;
    // A scripted message takes precedence; otherwise the table answers the query with its prefix
    // removed.
    auto message = [&] {
      if (reply.message) return *reply.message;
      const Bytes query = s.in.size() >= 2 ? Bytes(s.in.begin() + 2, s.in.end()) : Bytes{};
      return table.answer(query);
    };
    auto prefix = [](size_t n) {
      return Bytes{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    };
    switch (reply.kind) {
      case DoqReply::Kind::Answer: {
        const Bytes m = message();
        s.out = prefix(m.size());
        s.out.insert(s.out.end(), m.begin(), m.end());
        break;
      }
      // The length is announced and the stream is finished with no body.
      case DoqReply::Kind::LengthOnly:
        s.out = prefix(message().size());
        break;
      case DoqReply::Kind::Raw:
        s.out = reply.raw;
        break;
      case DoqReply::Kind::ResetStream:
        // Shuts both directions of the stream with the given code and leaves `out` unset, so flush
        // writes nothing for it.
        ngtcp2_conn_shutdown_stream(c.q, id, reply.error_code);
        return;
      case DoqReply::Kind::CloseConnection:
        close_app(c, reply.error_code, "");
        return;
    }
    // Setting fin makes wants_write true, and the loop's next flush sends the reply followed by
    // FIN.
    s.sent = 0;
    s.fin = true;
  }
};

DoqServer::DoqServer(DoqServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.opts = std::move(options);
  // The adjustable settings start from the options; the setters below change them later under mu.
  m.accept_early = m.opts.accept_early_data;
  m.handshake_delay = m.opts.handshake_delay;
  m.idle_timeout = m.opts.idle_timeout;

  // The verifier finds the Conn through the session pointer that start_tls set.
  load_server_credentials(&m.cred, m.opts, [](gnutls_session_t tls) -> int {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(tls));
    const auto& c = *static_cast<Conn*>(ref->user_data);
    return verify_client_cert(tls, c.server->opts.client_cert);
  }, "doq server");
  // Any GnuTLS setup error throws with the step's name and GnuTLS's message.
  auto check = [](int rc, const char* what) {
    if (rc < 0) throw std::runtime_error(std::string("doq server: ") + what + gnutls_strerror(rc));
  };
  check(gnutls_priority_init(&m.priority, kPriority, nullptr), "priority: ");
  check(gnutls_session_ticket_key_generate(&m.ticket_key), "ticket key: ");
  check(gnutls_anti_replay_init(&m.anti_replay), "anti-replay: ");
  gnutls_anti_replay_set_ptr(m.anti_replay, &m);
  // Called for a resumed ClientHello that carries early data; an "already seen" answer makes
  // GnuTLS refuse the early data while the resumption goes on.
  gnutls_anti_replay_set_add_function(
      m.anti_replay, [](void* ptr, time_t, const gnutls_datum_t*, const gnutls_datum_t*) -> int {
        auto& impl = *static_cast<Impl*>(ptr);
        std::lock_guard lock(impl.mu);
        // Returning 0 accepts the early data. The hook runs for each such ClientHello, so changing
        // accept_early affects later resumptions.
        return impl.accept_early ? 0 : GNUTLS_E_DB_ENTRY_EXISTS;
      });

  const BoundSocket bound = bind_server_socket(m.opts.address, m.opts.port, SOCK_DGRAM, "doq server");
  m.fd = bound.fd;
  m.local = bound.addr;
  m.local_len = bound.len;
  // port_ comes from the bound socket rather than from the options.
  port_ = bound.port;
  // The loop thread starts only after everything it reads has been set up.
  m.start("doq server", "test-doq-srv", [&m] { m.run(); });
}

// finish runs before Impl's destructor closes the socket and frees the TLS objects.
DoqServer::~DoqServer() { impl_->finish(); }

const std::string& DoqServer::address() const { return impl_->opts.address; }

DnsTable& DoqServer::table() { return impl_->table; }

void DoqServer::set_default_reply(DoqReply reply) { impl_->set_default_reply(std::move(reply)); }

void DoqServer::script(DoqReply reply) { impl_->script(std::move(reply)); }

// Takes effect for the next early-data ClientHello that the anti-replay hook sees.
void DoqServer::set_accept_early_data(bool accept) {
  std::lock_guard lock(impl_->mu);
  impl_->accept_early = accept;
}

// Only connections accepted later are held.
void DoqServer::set_handshake_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(impl_->mu);
  impl_->handshake_delay = delay;
}

void DoqServer::set_idle_timeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(impl_->mu);
  impl_->idle_timeout = timeout;
}

// Only connections accepted after this call become quiet; existing ones keep writing.
void DoqServer::withhold_flights() {
  std::lock_guard lock(impl_->mu);
  impl_->quiet = true;
}

void DoqServer::release_flights() {
  // Runs on the loop thread, which alone touches the Conn flags; every current connection is
  // un-quieted.
  impl_->run_on_loop([m = impl_.get()] {
    {
      std::lock_guard lock(m->mu);
      m->quiet = false;
    }
    for (auto& [_, c] : m->conns) c->quiet = false;  // the loop flushes them next
  });
}

void DoqServer::release_held() { impl_->release_held(); }

void DoqServer::close_all(uint64_t error_code, const std::string& reason) {
  // Open connections get an application close with the given code. Holding ones end without any
  // packet, since nothing has been sent to them. Closing, Draining and Dead ones are left alone.
  impl_->run_on_loop([m = impl_.get(), error_code, &reason] {
    for (auto& [_, c] : m->conns) {
      if (c->state == ConnState::Open) {
        m->close_app(*c, error_code, reason);
      } else if (c->state == ConnState::Holding) {
        m->end(*c);
      }
    }
  });
}

std::vector<DoqRequest> DoqServer::requests() const { return impl_->requests(); }

std::vector<DoqConnection> DoqServer::connections() const {
  // Returns a copy taken under mu, so the caller is unaffected by later updates.
  std::lock_guard lock(impl_->mu);
  return impl_->infos;
}

DoqServerStats DoqServer::stats() const { return impl_->stats_now(); }

bool DoqServer::wait_for(const std::function<bool(const DoqServerStats&)>& pred,
                         std::chrono::milliseconds limit) const {
  return impl_->wait_for(pred, limit);
}

bool DoqServer::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait_for_requests(n, limit);
}

}  // namespace norvale::testing
