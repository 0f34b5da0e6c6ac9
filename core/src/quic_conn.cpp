/*
 * QUIC client connections for DNS over QUIC, several of which can share one UDP socket.
 * EndpointImpl owns a non-blocking UDP socket on a strand. It reads datagrams in batches, routes
 * each one by its destination connection id to the matching ConnImpl through a table of weak
 * pointers, then flushes each connection it touched once. ConnImpl wraps an ngtcp2 connection
 * driven by a GnuTLS session, and all ngtcp2 work runs on the endpoint's strand. Callers on other
 * threads post submissions and then either wait on a Notifier or receive the outcome through a
 * sink. Each exchange is a StreamOp on one bidirectional stream: it is queued, opened when the
 * server grants stream credit, written by flush and completed by its ResponseReader. Streams
 * dropped with rejected early data are queued again in submission order, and every way of closing
 * ends in finish_closed, which fails what is pending and removes the routes.
 */
#include "quic_conn.h"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <asio/bind_executor.hpp>
#include <asio/ip/udp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "quic_glue.h"
#include "quic_stream.h"
#include "runtime_asio.h"

namespace norvale::quic {
namespace {

// Our connection ids have this length, so that short-header packets can be routed.
constexpr size_t kScidLen = 18;
// Size of every outgoing packet buffer handed to ngtcp2, both for stream packets and for
// connection-close packets.
constexpr size_t kPacketBuf = 1500;
// One receive buffer large enough for any UDP datagram, so recvfrom never truncates a packet.
constexpr size_t kRecvBuf = 65536;
// After 64 reads, drain returns and start_read waits again, so a steady flow of arrivals still
// lets posted strand work run.
constexpr int kReadBatch = 64;
// Flow-control windows for what the server sends us: one response is at most 2 + 65,535 bytes.
constexpr uint64_t kStreamWindow = 256 * 1024;
// Four full stream windows of data can be outstanding at once across the connection.
constexpr uint64_t kConnWindow = 1024 * 1024;
constexpr size_t kMaxReasonShown = 100;

// Formats a code as lowercase hex with a 0x prefix, so 268 becomes "0x10c"; 24 bytes hold "0x", 16
// digits and the terminator.
std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
  return buf;
}

// A peer's reason phrase is outside input: only printable ASCII, and not much of it.
std::string shown_reason(const uint8_t* data, size_t len) {
  // Stops at 100 shown characters; each byte outside 0x20..0x7e shows as '?', so "ok\n" reads
  // "ok?".
  std::string out;
  for (size_t i = 0; i < len && out.size() < kMaxReasonShown; ++i) {
    const uint8_t c = data[i];
    out.push_back(c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?');
  }
  return out;
}

// Uses the GnuTLS name of the alert; a code GnuTLS has no name for reads as "alert " followed by
// its decimal value.
std::string alert_name(uint8_t alert) {
  const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
  return name != nullptr ? std::string(name) : "alert " + std::to_string(alert);
}

// Equal only for the same family, port and address; IPv6 flow info and scope id are not compared,
// and any other family never matches.
bool same_address(const sockaddr_storage& a, const sockaddr_storage& b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET) {
    const auto& x = reinterpret_cast<const sockaddr_in&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in&>(b);
    return x.sin_port == y.sin_port && x.sin_addr.s_addr == y.sin_addr.s_addr;
  }
  if (a.ss_family == AF_INET6) {
    const auto& x = reinterpret_cast<const sockaddr_in6&>(a);
    const auto& y = reinterpret_cast<const sockaddr_in6&>(b);
    return x.sin6_port == y.sin6_port && std::memcmp(&x.sin6_addr, &y.sin6_addr, sizeof x.sin6_addr) == 0;
  }
  return false;
}

// A send error that the next retransmission may not meet again.
bool transient_send_error(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS || err == EINTR || err == ENOMEM;
}

// Any kind of cancellation (terminal, partial or total) counts as cancelled.
bool is_cancelled(const asio::cancellation_state& cs) { return cs.cancelled() != asio::cancellation_type::none; }

class ConnImpl;

// One exchange on one stream. The connection's strand owns everything but the handoff.
struct StreamOp final : runtime::StartedExchange, std::enable_shared_from_this<StreamOp> {
  // The whole message for the stream; flush writes it from offset `sent` onward.
  Bytes out;
  // Bytes of `out` that ngtcp2 has accepted; reaching out.size() sets fin_sent, since each write
  // carries FIN.
  size_t sent = 0;
  bool fin_sent = false;
  bool blocked = false;  // flow control held it back in this flush
  // -1 until open_pending gets a stream from ngtcp2; set back to -1 when rejected early data puts
  // the op in the queue again.
  int64_t id = -1;
  uint64_t order = 0;  // submission order, kept when early data has to be sent again
  quic_stream::ResponseReader reader;
  bool done = false;   // an outcome was handed over, or the caller gave up

  // Guards only `result`, which the strand writes and the waiting coroutine reads.
  std::mutex mu;
  std::optional<Expected<Bytes>> result;
  runtime::Notifier ready;  // the waiter reads its version before the op is submitted
  // A task-free exchange (Connection::start) hands its outcome here instead.
  std::shared_ptr<runtime::ExchangeSink> sink;
  // Weak, so an op that is still pending does not keep its connection alive; only start() sets it.
  std::weak_ptr<ConnImpl> owner;

  void stop() override;

  // Strand only. The first call wins. With a sink, the outcome goes straight to it and nothing is
  // stored; otherwise it is stored under the lock and the notifier is bumped.
  void finish(Expected<Bytes> r) {
    if (done) return;
    done = true;
    if (sink) {
      std::exchange(sink, nullptr)->done(std::move(r));
      return;
    }
    {
      std::lock_guard lock(mu);
      result = std::move(r);
    }
    ready.notify();
  }
  // Moves the outcome out; empty when finish has not run, for example after the caller stopped
  // waiting.
  std::optional<Expected<Bytes>> take() {
    std::lock_guard lock(mu);
    return std::move(result);
  }
};

}  // namespace

// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------

namespace {

// The route table is locked because init and the destructor add and remove routes from the
// caller's thread, while reads look routes up on the strand.
class EndpointImpl final : public Endpoint, public std::enable_shared_from_this<EndpointImpl> {
 public:
  // The socket is bound to the strand, so its waits complete there.
  explicit EndpointImpl(const asio::any_io_executor& base) : strand_(asio::make_strand(base)), socket_(strand_) {}

  Expected<void> open(const netaddr::SocketAddr& local);
  void close(uint64_t app_code, std::string_view reason) override;
  bool closed() const override { return closed_.load(); }
  netaddr::SocketAddr local_address() const override { return local_addr_; }

  const asio::any_io_executor& strand() const { return strand_; }
  const sockaddr_storage& local_sa() const { return local_; }
  socklen_t local_len() const { return local_len_; }

  // The key is the raw id bytes; adding an id that is already present replaces its owner.
  void add_route(const uint8_t* cid, size_t len, const std::weak_ptr<ConnImpl>& conn) {
    std::lock_guard lock(mu_);
    routes_[std::string(reinterpret_cast<const char*>(cid), len)] = conn;
  }
  void remove_route(const uint8_t* cid, size_t len) {
    std::lock_guard lock(mu_);
    routes_.erase(std::string(reinterpret_cast<const char*>(cid), len));
  }

  // Strand only. 0, or the system's error number.
  int send(const uint8_t* data, size_t len, const sockaddr_storage& to, socklen_t to_len) {
    // MSG_DONTWAIT makes a full send buffer return EAGAIN instead of blocking the strand; an EINTR
    // is retried at once.
    for (;;) {
      const ssize_t n =
          ::sendto(socket_.native_handle(), data, len, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to), to_len);
      if (n >= 0) return 0;
      if (errno == EINTR) continue;
      return errno;
    }
  }

  void start_read();

 private:
  void drain();
  std::shared_ptr<ConnImpl> route(const uint8_t* data, size_t len);

  asio::any_io_executor strand_;
  asio::ip::udp::socket socket_;
  sockaddr_storage local_{};  // handed to ngtcp2 as the same bytes every time
  socklen_t local_len_ = 0;
  netaddr::SocketAddr local_addr_;
  // Atomic because connect() and closed() read it from other threads.
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::unordered_map<std::string, std::weak_ptr<ConnImpl>> routes_;  // by our connection id
  // Reused by each recvfrom; on_datagram consumes the packet before the next read overwrites it.
  Bytes rbuf_ = Bytes(kRecvBuf);
};

// ---------------------------------------------------------------------------------------------

class ConnImpl final : public Connection, public std::enable_shared_from_this<ConnImpl> {
 public:
  // The connection shares the endpoint's strand, so its callbacks, its timer and the endpoint's
  // reads never run at the same time.
  ConnImpl(std::shared_ptr<EndpointImpl> ep, const netaddr::SocketAddr& server)
      : ep_(std::move(ep)), strand_(ep_->strand()), server_(server), timer_(strand_) {}
  ~ConnImpl() override;

  Expected<void> init(tls::ClientConfigPtr tls, const ConnectOptions& options);
  void kick();

  asio::awaitable<Expected<void>> wait_usable() override;
  asio::awaitable<Expected<Bytes>> exchange(Bytes payload) override;
  std::shared_ptr<runtime::StartedExchange> start(Bytes payload, std::shared_ptr<runtime::ExchangeSink> sink) override;
  // Strand work of StreamOp::stop.
  void abandon_later(std::shared_ptr<StreamOp> op);
  bool dead() const override { return dead_.load(); }
  void close(std::string_view reason) override;
  bool handshake_completed() const override { return handshake_done_flag_.load(); }
  bool early_data_attempted() const override { return early_attempted_flag_.load(); }
  bool early_data_rejected() const override { return early_rejected_flag_.load(); }
  std::string close_text() const override {
    std::lock_guard lock(mu_);
    return close_text_;
  }

  // Strand only.
  bool on_datagram(const uint8_t* data, size_t len, const sockaddr_storage& from);
  void flush();
  void close_on_strand(uint64_t app_code, const std::string& reason);

 private:
  // Starting until kick; Early or Established lets wait_usable succeed; Closed is final and holds
  // the close text.
  enum class Phase : uint8_t { Starting, Handshaking, Early, Established, Closed };

  static ConnImpl& self(void* user) { return *static_cast<ConnImpl*>(user); }
  // ngtcp2's crypto layer reaches the connection through ref_, which init stores as the GnuTLS
  // session pointer.
  static ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return static_cast<ConnImpl*>(ref->user_data)->conn_; }
  static int cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user);
  static int cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user);
  static int cb_handshake_completed(ngtcp2_conn* conn, void* user);
  static int cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data,
                                 size_t len, void* user, void* stream_user);
  static int cb_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*);
  static int cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t final_size, uint64_t code, void* user, void*);
  static int cb_recv_tx_key(ngtcp2_conn*, ngtcp2_crypto_level level, void* user);

  void set_phase(Phase phase, std::string text = {});
  void submit(const std::shared_ptr<StreamOp>& op);
  void abandon(const std::shared_ptr<StreamOp>& op);
  void schedule_flush();
  void open_pending();
  StreamOp* next_writer();
  bool send_packet(const uint8_t* data, size_t len);
  void arm_timer();
  void on_timer();
  void on_error(int liberr);
  void send_close(const ngtcp2_connection_close_error& ce);
  void finish_closed(const std::string& text);
  std::string peer_close_text();
  std::string tls_failure_text();
  void requeue_after_rejection();
  void on_stream_data(int64_t id, const uint8_t* data, size_t len, bool fin);

  // Held strongly, so the endpoint and its socket outlive every connection that uses them.
  std::shared_ptr<EndpointImpl> ep_;
  asio::any_io_executor strand_;
  netaddr::SocketAddr server_;
  std::string server_key_;
  // Copies of the addresses that path_ points into; they must stay in place for as long as conn_
  // exists.
  sockaddr_storage local_{};
  sockaddr_storage remote_{};
  socklen_t local_len_ = 0;
  socklen_t remote_len_ = 0;
  ngtcp2_path path_{};
  std::unique_ptr<tls::ClientSession> tls_;
  ngtcp2_crypto_conn_ref ref_{};
  ngtcp2_conn* conn_ = nullptr;
  asio::steady_timer timer_;
  // UINT64_MAX means no timer is armed.
  uint64_t armed_expiry_ = UINT64_MAX;
  // Bumped on every re-arm and at close; a wait that fires with an older generation does nothing.
  uint64_t timer_gen_ = 0;

  // Strand only.
  std::vector<std::string> cids_;
  // Set by kick; until then flush and send_close emit nothing.
  bool started_ = false;
  bool closed_ = false;  // no more packets from us
  // Set when ngtcp2 installs the 0-RTT key; together with early_params_ it decides whether kick
  // enters Early.
  bool early_key_ = false;
  bool early_params_ = false;
  // True only while ngtcp2_conn_early_data_rejected runs, so that the stream closes it causes
  // leave their ops alone.
  bool rejecting_ = false;
  bool flush_scheduled_ = false;
  uint64_t next_order_ = 0;
  std::unordered_map<int64_t, std::shared_ptr<StreamOp>> streams_;
  // Submitted ops still without a stream, in submission order; open_pending takes them from the
  // front.
  std::deque<std::shared_ptr<StreamOp>> to_open_;
  // Opened ops that still have bytes or a FIN to write; flush prunes it before writing.
  std::vector<std::shared_ptr<StreamOp>> writing_;
  // Streams whose read side is shut at the next flush; the call cannot be made from inside a
  // stream-data callback.
  std::vector<int64_t> stop_reads_;

  // Read from other threads.
  std::atomic<int> queued_submits_{0};
  std::atomic<bool> dead_{false};
  std::atomic<bool> handshake_done_flag_{false};
  std::atomic<bool> early_attempted_flag_{false};
  std::atomic<bool> early_rejected_flag_{false};
  mutable std::mutex mu_;
  Phase phase_ = Phase::Starting;  // guarded by mu_
  std::string close_text_;         // guarded by mu_
  // Bumped on each phase change that set_phase accepts; wait_usable sleeps on it.
  runtime::Notifier changed_;
};

// ---------------------------------------------------------------------------------------------
// Endpoint

Expected<void> EndpointImpl::open(const netaddr::SocketAddr& local) {
  asio::error_code ec;
  // IPv6 endpoints are v6-only, which is why connect refuses a server of the other family.
  socket_.open(local.ip.v6 ? asio::ip::udp::v6() : asio::ip::udp::v4(), ec);
  if (!ec && local.ip.v6) socket_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) socket_.non_blocking(true, ec);
  // An error from any of the three steps is reported as a bind failure.
  if (ec) return fail("bind: " + ec.message());
  sockaddr_storage sa{};
  unsigned sa_len = 0;
  netaddr::to_sockaddr(local, &sa, &sa_len);
  if (::bind(socket_.native_handle(), reinterpret_cast<const sockaddr*>(&sa), sa_len) != 0) {
    return fail("bind: " + std::system_category().message(errno));
  }
  // Reads the address actually bound, which includes the port the system picked when the requested
  // port was 0.
  local_len_ = sizeof local_;
  if (::getsockname(socket_.native_handle(), reinterpret_cast<sockaddr*>(&local_), &local_len_) != 0) {
    return fail("endpoint: " + std::system_category().message(errno));
  }
  auto addr = netaddr::from_sockaddr(reinterpret_cast<const sockaddr*>(&local_));
  if (!addr) return fail("endpoint: unexpected local address");
  local_addr_ = *addr;
  return {};
}

void EndpointImpl::start_read() {
  // Waits for readability and then reads the socket directly; the captured self keeps the endpoint
  // alive while a wait is pending.
  socket_.async_wait(asio::ip::udp::socket::wait_read,
                     asio::bind_executor(strand_, [self = shared_from_this()](const asio::error_code& ec) {
                       // The loop ends on a wait error, such as the abort that closing the socket
                       // causes, or once the endpoint is closed.
                       if (ec || self->closed()) return;
                       self->drain();
                       self->start_read();
                     }));
}

// Every id we issue is 18 bytes, which is also the length the decoder needs for short headers; a
// packet with any other destination id length is not ours.
std::shared_ptr<ConnImpl> EndpointImpl::route(const uint8_t* data, size_t len) {
  ngtcp2_version_cid vc{};
  if (ngtcp2_pkt_decode_version_cid(&vc, data, len, kScidLen) != 0) return nullptr;
  if (vc.dcidlen != kScidLen) return nullptr;
  std::lock_guard lock(mu_);
  auto it = routes_.find(std::string(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen));
  // A route whose connection is already gone yields nullptr, and the datagram is dropped.
  return it == routes_.end() ? nullptr : it->second.lock();
}

// Reads at most 64 datagrams. Any error other than EINTR ends the batch, including EAGAIN when the
// socket is empty. A connection is flushed once, after all reads, so the replies to one batch can
// share packets.
void EndpointImpl::drain() {
  std::vector<std::shared_ptr<ConnImpl>> touched;
  for (int i = 0; i < kReadBatch; ++i) {
    sockaddr_storage from{};
    socklen_t from_len = sizeof from;
    const ssize_t n = ::recvfrom(socket_.native_handle(), rbuf_.data(), rbuf_.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto conn = route(rbuf_.data(), static_cast<size_t>(n));
    // A false return (closed, wrong sender or a read error) leaves the connection out of the
    // flush.
    if (!conn || !conn->on_datagram(rbuf_.data(), static_cast<size_t>(n), from)) continue;
    if (std::find(touched.begin(), touched.end(), conn) == touched.end()) touched.push_back(std::move(conn));
  }
  for (auto& conn : touched) conn->flush();
}

// closed_ is set at once so that connect refuses the endpoint and the read loop stops; the rest
// runs on the strand.
void EndpointImpl::close(uint64_t app_code, std::string_view reason) {
  closed_.store(true);
  asio::post(strand_, [self = shared_from_this(), app_code, reason = std::string(reason)] {
    std::vector<std::shared_ptr<ConnImpl>> conns;
    {
      std::lock_guard lock(self->mu_);
      for (auto& [cid, weak] : self->routes_) {
        auto conn = weak.lock();
        // One connection owns several ids, so it is collected only once.
        if (conn && std::find(conns.begin(), conns.end(), conn) == conns.end()) conns.push_back(std::move(conn));
      }
    }
    for (auto& conn : conns) conn->close_on_strand(app_code, reason);
    asio::error_code ignored;
    // The socket closes only after every connection has sent its close packet.
    self->socket_.close(ignored);
  });
}

// ---------------------------------------------------------------------------------------------
// Connection: setup and teardown

Expected<void> ConnImpl::init(tls::ClientConfigPtr tls, const ConnectOptions& options) {
  server_key_ = netaddr::to_string(server_);
  unsigned len = 0;
  netaddr::to_sockaddr(server_, &remote_, &len);
  remote_len_ = len;
  local_ = ep_->local_sa();
  local_len_ = ep_->local_len();
  // path_ points at this connection's copies of the addresses, not at the endpoint's.
  path_.local = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&local_), local_len_};
  path_.remote = ngtcp2_addr{reinterpret_cast<ngtcp2_sockaddr*>(&remote_), remote_len_};

  auto created = tls::ClientSession::create(std::move(tls), tls::Carrier::Quic, server_key_);
  if (!created) return std::move(created).failure();
  tls_ = std::move(created).value();

  ngtcp2_callbacks cb = crypto_callbacks(Side::Client);
  cb.get_new_connection_id = cb_new_cid;
  cb.remove_connection_id = cb_remove_cid;
  cb.handshake_completed = cb_handshake_completed;
  cb.recv_stream_data = cb_recv_stream_data;
  cb.stream_close = cb_stream_close;
  cb.stream_reset = cb_stream_reset;
  cb.recv_tx_key = cb_recv_tx_key;

  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now_ns();

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  // Only the window for streams we open matters; the server never opens any.
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = 0;  // a DNS over QUIC server never opens streams
  params.initial_max_streams_uni = 0;
  // ngtcp2 counts durations in nanoseconds, so 30,000 ms becomes 30,000,000,000.
  params.max_idle_timeout = options.max_idle_ms * NGTCP2_MILLISECONDS;

  // One random draw supplies the initial destination id (the first 18 bytes) and our source id
  // (the next 18).
  uint8_t ids[kScidLen * 2];
  if (!random_bytes(ids, sizeof ids)) return fail("QUIC connection: no random connection id");
  ngtcp2_cid dcid;
  ngtcp2_cid scid;
  ngtcp2_cid_init(&dcid, ids, kScidLen);
  ngtcp2_cid_init(&scid, ids + kScidLen, kScidLen);
  // `this` becomes the callbacks' user data, which works because the object is heap-held by the
  // shared_ptr created in connect.
  if (int rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params,
                                      nullptr, this);
      rv != 0) {
    // Cleared so the destructor does not delete a connection that was never created.
    conn_ = nullptr;
    return fail(std::string("QUIC connection: ") + ngtcp2_strerror(rv));
  }
  gnutls_session_t session = tls_->native();
  // If this fails, conn_ already exists; the destructor deletes it without a close packet, because
  // started_ is still false.
  if (ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
    return fail("QUIC connection: TLS session refused by the QUIC layer");
  }
  // The QUIC layer finds its connection through the session's pointer.
  ref_.get_conn = get_conn;
  ref_.user_data = this;
  gnutls_session_set_ptr(session, &ref_);
  ngtcp2_conn_set_tls_native_handle(conn_, session);

  // 0-RTT needs the transport parameters the server gave the connection of the ticket.
  if (tls_->has_resumption_ticket() && !tls_->resumption_extra().empty()) {
    const Bytes& kept = tls_->resumption_extra();
    ngtcp2_transport_params p;
    // If the stored parameters fail to decode, early_params_ stays false, and kick then chooses
    // Handshaking even when an early key exists.
    if (ngtcp2_decode_transport_params(&p, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, kept.data(),
                                       kept.size()) == 0) {
      ngtcp2_conn_set_early_remote_transport_params(conn_, &p);
      early_params_ = true;
    }
  }
  // The route is added last, after every step that can fail, so a failed init leaves no route
  // behind.
  cids_.emplace_back(reinterpret_cast<const char*>(scid.data), scid.datalen);
  ep_->add_route(scid.data, scid.datalen, weak_from_this());
  return {};
}

// Runs on whichever thread drops the last reference; the close packet is built here, but the send
// is posted because EndpointImpl::send must run on the strand.
ConnImpl::~ConnImpl() {
  if (conn_ != nullptr) {
    if (started_ && !closed_) {
      // Nobody holds the connection any more: tell the server rather than leave it waiting.
      const ngtcp2_connection_close_error ce = application_close(kDoqNoError, {});
      Bytes pkt(kPacketBuf);
      const ngtcp2_ssize n =
          ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, pkt.data(), pkt.size(), &ce, now_ns());
      if (n > 0) {
        pkt.resize(static_cast<size_t>(n));
        // Captures the endpoint and copies of the packet and the address, because the connection
        // is gone by the time the send runs.
        asio::post(strand_, [ep = ep_, pkt = std::move(pkt), to = remote_, to_len = remote_len_] {
          if (!ep->closed()) ep->send(pkt.data(), pkt.size(), to, to_len);
        });
      }
    }
    ngtcp2_conn_del(conn_);
  }
  // For a connection that closed first, finish_closed has already cleared cids_, and this loop
  // does nothing.
  for (const auto& cid : cids_) ep_->remove_route(reinterpret_cast<const uint8_t*>(cid.data()), cid.size());
}

// Posted by connect, so it runs on the strand. The flush sends the first flight, and the 0-RTT key
// is installed while that flight is written.
void ConnImpl::kick() {
  started_ = true;
  flush();
  // The first send can already fail the connection; finish_closed has then set Closed, and no
  // later phase may replace it.
  if (closed_) return;
  // The first flight is out; with an early key and the server's parameters, streams go as 0-RTT.
  if (early_key_ && early_params_) {
    early_attempted_flag_.store(true);
    set_phase(Phase::Early);
  } else {
    set_phase(Phase::Handshaking);
  }
}

// Closed is final, and a late Handshaking never moves an Established connection back. Waiters are
// notified only when the phase actually changes.
void ConnImpl::set_phase(Phase phase, std::string text) {
  {
    std::lock_guard lock(mu_);
    if (phase_ == Phase::Closed) return;
    if (phase == Phase::Handshaking && phase_ == Phase::Established) return;
    phase_ = phase;
    if (phase == Phase::Closed) close_text_ = std::move(text);
  }
  changed_.notify();
}

// ---------------------------------------------------------------------------------------------
// Waiting from other strands

asio::awaitable<Expected<void>> ConnImpl::wait_usable() {
  auto self = shared_from_this();
  for (;;) {
    // The version is read before the phase is checked, so a change between the check and the wait
    // still wakes the waiter.
    const uint64_t seen = changed_.version();
    {
      std::lock_guard lock(mu_);
      if (phase_ == Phase::Early || phase_ == Phase::Established) co_return Expected<void>();
      if (phase_ == Phase::Closed) co_return fail(close_text_);
    }
    if (is_cancelled(co_await asio::this_coro::cancellation_state)) co_return fail("cancelled");
    co_await changed_.wait_change(seen);
  }
}

asio::awaitable<Expected<Bytes>> ConnImpl::exchange(Bytes payload) {
  auto self = shared_from_this();
  auto op = std::make_shared<StreamOp>();
  op->out = std::move(payload);
  // The version is taken before the post, so a finish that lands straight after the post is not
  // missed.
  const uint64_t submitted = op->ready.version();
  // Raised before the post, so the submit that runs first already knows more are coming.
  queued_submits_.fetch_add(1);
  asio::post(strand_, [self, op] { self->submit(op); });
  if (!is_cancelled(co_await asio::this_coro::cancellation_state)) co_await op->ready.wait_change(submitted);
  // When no outcome was stored, whether the wait was skipped on cancellation or ended without one,
  // the op is abandoned.
  if (auto r = op->take()) co_return std::move(*r);
  // Cancelled: the stream is reset wherever it is.
  asio::post(strand_, [self, op] { self->abandon(op); });
  co_return fail("cancelled");
}

// The returned op's stop() abandons the exchange; until then its outcome goes only to the sink.
std::shared_ptr<runtime::StartedExchange> ConnImpl::start(Bytes payload, std::shared_ptr<runtime::ExchangeSink> sink) {
  auto op = std::make_shared<StreamOp>();
  op->out = std::move(payload);
  op->sink = std::move(sink);
  op->owner = weak_from_this();
  queued_submits_.fetch_add(1);
  asio::post(strand_, [self = shared_from_this(), op] { self->submit(op); });
  return op;
}

void ConnImpl::abandon_later(std::shared_ptr<StreamOp> op) {
  asio::post(strand_, [self = shared_from_this(), op = std::move(op)] { self->abandon(op); });
}

void StreamOp::stop() {
  if (auto conn = owner.lock()) conn->abandon_later(shared_from_this());
}

// The close is sent with the no-error application code; the reason becomes part of the close text.
void ConnImpl::close(std::string_view reason) {
  asio::post(strand_, [self = shared_from_this(), reason = std::string(reason)] {
    self->close_on_strand(kDoqNoError, reason);
  });
}

// ---------------------------------------------------------------------------------------------
// Strand: streams

void ConnImpl::submit(const std::shared_ptr<StreamOp>& op) {
  // Queries submitted together leave in shared packets: the last of a burst flushes.
  const bool last = queued_submits_.fetch_sub(1) == 1;
  // Submissions that arrive after close fail at once with the same close text that waiters see.
  if (closed_) {
    op->finish(fail(close_text()));
    return;
  }
  op->order = next_order_++;
  to_open_.push_back(op);
  // When more submits are still posted, the last of them does the flush.
  if (last) flush();
}

// Marking the op done makes later stream data and finish calls no-ops. Dropping the sink means its
// owner hears nothing more.
void ConnImpl::abandon(const std::shared_ptr<StreamOp>& op) {
  if (op->done) return;
  op->done = true;
  op->sink.reset();
  if (closed_) return;
  // An op that has no stream yet only leaves the queue; no frame is needed.
  if (op->id < 0) {
    std::erase(to_open_, op);
    return;
  }
  // Resets both directions of the stream with the request-cancelled code; the scheduled flush
  // sends the frames.
  ngtcp2_conn_shutdown_stream(conn_, op->id, kDoqRequestCancelled);
  schedule_flush();
}

// Coalesces repeated requests into one posted flush; the weak pointer keeps that task from
// extending the connection's life.
void ConnImpl::schedule_flush() {
  if (flush_scheduled_) return;
  flush_scheduled_ = true;
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->flush_scheduled_ = false;
      self->flush();
    }
  });
}

// Opens streams strictly in queue order and stops at the first one the server's stream limit
// blocks. Ops already abandoned are dropped, and any other open error fails only its own op.
void ConnImpl::open_pending() {
  while (!to_open_.empty()) {
    auto op = to_open_.front();
    if (op->done) {
      to_open_.pop_front();
      continue;
    }
    int64_t id = -1;
    const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
    if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) return;  // until the server allows more streams
    to_open_.pop_front();
    if (rv != 0) {
      op->finish(fail(std::string("stream: ") + ngtcp2_strerror(rv)));
      continue;
    }
    op->id = id;
    streams_[id] = op;
    writing_.push_back(std::move(op));
  }
}

// The first op in writing_ order that can still write; blocked ops wait until the next flush
// clears their flag.
StreamOp* ConnImpl::next_writer() {
  for (auto& op : writing_) {
    if (!op->fin_sent && !op->blocked && op->id >= 0 && !op->done) return op.get();
  }
  return nullptr;
}

void ConnImpl::on_stream_data(int64_t id, const uint8_t* data, size_t len, bool fin) {
  auto it = streams_.find(id);
  if (it == streams_.end()) return;
  StreamOp& op = *it->second;
  if (op.done) return;
  // The reader yields nothing until the response is complete or proves bad; either outcome
  // finishes the op.
  auto outcome = op.reader.feed(std::span<const uint8_t>(data, len), fin);
  if (!outcome) return;
  const bool complete = outcome->ok();
  op.finish(std::move(*outcome));
  // The response is complete: whatever the server still sends on the stream is not read.
  if (complete && !fin) stop_reads_.push_back(id);
}

void ConnImpl::requeue_after_rejection() {
  // The server refused the early data: the streams it dropped go out again after the handshake.
  std::vector<std::shared_ptr<StreamOp>> again;
  for (auto& [id, op] : streams_) {
    if (!op->done) again.push_back(op);
  }
  // streams_ is unordered, so the original submission order is restored from `order`.
  std::sort(again.begin(), again.end(), [](const auto& a, const auto& b) { return a->order < b->order; });
  streams_.clear();
  writing_.clear();
  stop_reads_.clear();
  for (auto& op : again) {
    op->id = -1;
    op->sent = 0;
    op->fin_sent = false;
    op->blocked = false;
    // Send progress and the partly read response both start over on the new stream.
    op->reader = {};
  }
  // Placed ahead of anything submitted since, so the earlier queries still open first.
  to_open_.insert(to_open_.begin(), again.begin(), again.end());
}

// ---------------------------------------------------------------------------------------------
// Strand: packets and timers

bool ConnImpl::on_datagram(const uint8_t* data, size_t len, const sockaddr_storage& from) {
  // A false return tells drain not to flush this connection.
  if (closed_) return false;
  // Only our server speaks for this connection.
  if (!same_address(from, remote_)) return false;
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, data, len, now_ns());
  if (rv != 0) {
    // Any read error, including the draining or idle signals, ends the connection through
    // on_error.
    on_error(rv);
    return false;
  }
  return true;
}

// Writes packets until ngtcp2 produces nothing more. Each call offers the next writer's remaining
// bytes with FIN, because the whole message is known, and with MORE, so ngtcp2 answers WRITE_MORE
// while the packet has room. For two queries of 40 and 50 bytes, the first call takes 40 and the
// second takes 50, both returning WRITE_MORE; the call without a stream then closes the packet,
// which is sent once.
void ConnImpl::flush() {
  if (closed_ || !started_) return;
  open_pending();
  for (int64_t id : stop_reads_) ngtcp2_conn_shutdown_stream_read(conn_, id, kDoqNoError);
  stop_reads_.clear();
  std::erase_if(writing_, [](const auto& op) { return op->fin_sent || op->done || op->id < 0; });
  // Blocked flags from the last flush are cleared, since credit may have arrived since then.
  for (auto& op : writing_) op->blocked = false;

  uint8_t buf[kPacketBuf];
  ngtcp2_pkt_info pi{};
  const uint64_t ts = now_ns();
  for (;;) {
    StreamOp* op = next_writer();
    ngtcp2_vec v{};
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    int64_t sid = -1;
    if (op != nullptr) {
      v.base = op->out.data() + op->sent;
      v.len = op->out.size() - op->sent;
      flags = NGTCP2_WRITE_STREAM_FLAG_MORE | NGTCP2_WRITE_STREAM_FLAG_FIN;
      sid = op->id;
    }
    ngtcp2_ssize written = -1;
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, buf, sizeof buf, &written, flags, sid,
                                                     op != nullptr ? &v : nullptr, op != nullptr ? 1 : 0, ts);
    // `written` can be set even when n is negative, as it is with WRITE_MORE, so progress is
    // counted before n is checked.
    if (op != nullptr && written >= 0) {
      op->sent += static_cast<size_t>(written);
      if (op->sent == op->out.size()) op->fin_sent = true;
    }
    if (n < 0) {
      if (n == NGTCP2_ERR_WRITE_MORE) continue;
      if (op != nullptr && n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        op->blocked = true;
        continue;
      }
      // The stream is already shut or gone, so it is treated as finished; otherwise the loop would
      // offer it again and again.
      if (op != nullptr && (n == NGTCP2_ERR_STREAM_SHUT_WR || n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        op->fin_sent = true;
        continue;
      }
      // Any other error closes the whole connection, which fails every op.
      on_error(static_cast<int>(n));
      return;
    }
    // Zero means nothing can be sent now, because there is no data or congestion control holds it
    // back.
    if (n == 0) break;
    if (!send_packet(buf, static_cast<size_t>(n))) return;
  }
  // One transmit time is recorded for the whole burst, and the timer follows ngtcp2's new expiry.
  ngtcp2_conn_update_pkt_tx_time(conn_, ts);
  arm_timer();
}

bool ConnImpl::send_packet(const uint8_t* data, size_t len) {
  const int err = ep_->send(data, len, remote_, remote_len_);
  if (err == 0 || transient_send_error(err)) return true;  // a lost packet is sent again
  // A path that refuses our first flight will not carry the handshake: fail now, not at the
  // deadline. Later, QUIC's own recovery and idle timer decide.
  if (!handshake_done_flag_.load()) {
    closed_ = true;
    finish_closed("send: " + std::system_category().message(err));
    return false;
  }
  return true;
}

// Re-arms only when the expiry changed. The timestamp is used directly as a steady_clock time
// point, so now_ns() must count on that same clock.
void ConnImpl::arm_timer() {
  const uint64_t expiry = ngtcp2_conn_get_expiry(conn_);
  if (expiry == armed_expiry_) return;
  armed_expiry_ = expiry;
  const uint64_t gen = ++timer_gen_;
  if (expiry == UINT64_MAX) {
    // Cancelling makes the pending wait complete with an error, so its handler returns without
    // action.
    timer_.cancel();
    return;
  }
  timer_.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(expiry)));
  timer_.async_wait([weak = weak_from_this(), gen](const asio::error_code& ec) {
    if (ec) return;
    auto self = weak.lock();
    if (!self || self->timer_gen_ != gen) return;
    self->on_timer();
  });
}

void ConnImpl::on_timer() {
  if (closed_) return;
  // Cleared so that the arm_timer inside the following flush re-arms even when ngtcp2 reports the
  // same expiry.
  armed_expiry_ = UINT64_MAX;
  const int rv = ngtcp2_conn_handle_expiry(conn_, now_ns());
  if (rv != 0) {
    on_error(rv);
    return;
  }
  flush();
}

// ---------------------------------------------------------------------------------------------
// Strand: closing

std::string ConnImpl::peer_close_text() {
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  ngtcp2_conn_get_connection_close_error(conn_, &ce);
  std::string text = "connection closed by peer: ";
  if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text += "application error " + hex(ce.error_code);
  } else if (ce.error_code >= NGTCP2_CRYPTO_ERROR && ce.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    text += "TLS alert " + alert_name(static_cast<uint8_t>(ce.error_code - NGTCP2_CRYPTO_ERROR));
  } else {
    text += "transport error " + hex(ce.error_code);
  }
  if (ce.reason != nullptr && ce.reasonlen > 0) text += " (" + shown_reason(ce.reason, ce.reasonlen) + ")";
  return text;
}

std::string ConnImpl::tls_failure_text() {
  std::string text = "TLS handshake failed";
  const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
  if (alert != 0) text += ": alert " + alert_name(alert);
  // The TLS session's own account of a local failure is appended after the alert.
  const std::string local = tls_->local_failure();
  if (!local.empty()) text += ": " + local;
  return text;
}

void ConnImpl::send_close(const ngtcp2_connection_close_error& ce) {
  // Before kick the server has seen nothing from us, so there is no one to tell. A single close
  // packet is sent, and its send result is ignored.
  if (!started_) return;
  uint8_t buf[kPacketBuf];
  const ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn_, nullptr, nullptr, buf, sizeof buf, &ce, now_ns());
  if (n > 0) ep_->send(buf, static_cast<size_t>(n), remote_, remote_len_);
}

void ConnImpl::on_error(int liberr) {
  // closed_ is set first, so a nested or repeated error does nothing.
  if (closed_) return;
  closed_ = true;
  ngtcp2_connection_close_error ce;
  ngtcp2_connection_close_error_default(&ce);
  switch (liberr) {
    // The peer closed the connection; nothing may be sent back, and only its reason is reported.
    case NGTCP2_ERR_DRAINING:
      finish_closed(peer_close_text());
      return;
    case NGTCP2_ERR_CLOSING:
      finish_closed("connection closing");
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      // Silent, as QUIC's idle timeout is.
      finish_closed("connection closed after the idle timeout");
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
      send_close(ce);
      finish_closed("QUIC handshake timed out");
      return;
    case NGTCP2_ERR_CRYPTO: {
      const std::string text = tls_failure_text();
      ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
      send_close(ce);
      finish_closed(text);
      return;
    }
    default:
      ngtcp2_connection_close_error_set_transport_error_liberr(&ce, liberr, nullptr, 0);
      send_close(ce);
      finish_closed(std::string("QUIC connection error: ") + ngtcp2_strerror(liberr));
      return;
  }
}

void ConnImpl::close_on_strand(uint64_t app_code, const std::string& reason) {
  if (closed_) return;
  closed_ = true;
  send_close(application_close(app_code, reason));
  finish_closed("connection closed: " + reason);
}

// Can be reached with closed_ already set, from on_error or send_packet, so it sets the flag
// again. Ops that are already done ignore the extra finish.
void ConnImpl::finish_closed(const std::string& text) {
  closed_ = true;
  // The text first: whoever sees the connection dead (another thread) must find why.
  set_phase(Phase::Closed, text);
  dead_.store(true);
  for (auto& [id, op] : streams_) op->finish(fail(text));
  for (auto& op : to_open_) op->finish(fail(text));
  to_open_.clear();
  writing_.clear();
  // The generation bump turns a timer callback already in flight into a no-op.
  ++timer_gen_;
  timer_.cancel();
  for (const auto& cid : cids_) ep_->remove_route(reinterpret_cast<const uint8_t*>(cid.data()), cid.size());
  cids_.clear();
  // Stream buffers stay until the connection is deleted: ngtcp2 may still point at them.
}

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks (inside read_pkt, writev_stream or handle_expiry, on the strand)

int ConnImpl::cb_new_cid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t len, void* user) {
  // Registers each new id we issue, so packets the server sends to it reach this connection.
  ConnImpl& c = self(user);
  if (!fill_new_cid(cid, token, len)) return NGTCP2_ERR_CALLBACK_FAILURE;
  c.cids_.emplace_back(reinterpret_cast<const char*>(cid->data), cid->datalen);
  c.ep_->add_route(cid->data, cid->datalen, c.weak_from_this());
  return 0;
}

int ConnImpl::cb_remove_cid(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
  ConnImpl& c = self(user);
  const std::string key(reinterpret_cast<const char*>(cid->data), cid->datalen);
  std::erase(c.cids_, key);
  c.ep_->remove_route(cid->data, cid->datalen);
  return 0;
}

int ConnImpl::cb_recv_tx_key(ngtcp2_conn*, ngtcp2_crypto_level level, void* user) {
  // Only the 0-RTT key matters here; the other levels need no action.
  if (level == NGTCP2_CRYPTO_LEVEL_EARLY) self(user).early_key_ = true;
  return 0;
}

int ConnImpl::cb_handshake_completed(ngtcp2_conn* conn, void* user) {
  ConnImpl& c = self(user);
  c.tls_->handshake_done();
  // ngtcp2 cannot see GnuTLS refuse early data: ask GnuTLS, then tell ngtcp2, which drops the
  // streams it carried; they are opened again.
  if (c.early_key_ && !c.tls_->early_data_accepted()) {
    // Stays true across the call, because ngtcp2 closes the early streams through cb_stream_close
    // while it runs.
    c.rejecting_ = true;
    const int rv = ngtcp2_conn_early_data_rejected(conn);
    c.rejecting_ = false;
    // A failure here makes the surrounding read_pkt fail, which closes the connection in on_error.
    if (rv != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    c.early_rejected_flag_.store(true);
    c.requeue_after_rejection();
  }
  // Kept beside the tickets this connection receives, for the 0-RTT of a later one.
  if (const ngtcp2_transport_params* p = ngtcp2_conn_get_remote_transport_params(conn)) {
    // When the encoding does not fit the 512 bytes, n is not positive and nothing is kept, so a
    // later connection goes without 0-RTT.
    uint8_t buf[512];
    const ngtcp2_ssize n =
        ngtcp2_encode_transport_params(buf, sizeof buf, NGTCP2_TRANSPORT_PARAMS_TYPE_ENCRYPTED_EXTENSIONS, p);
    if (n > 0) c.tls_->set_resumption_extra(Bytes(buf, buf + n));
  }
  c.handshake_done_flag_.store(true);
  // Early data is resolved before Established is set, so waiters never see an established
  // connection that still has streams left to reopen.
  c.set_phase(Phase::Established);
  return 0;
}

int ConnImpl::cb_recv_stream_data(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                                  size_t len, void* user, void*) {
  // The data is consumed (kept or dropped) at once: give the credit back.
  ngtcp2_conn_extend_max_stream_offset(conn, id, len);
  ngtcp2_conn_extend_max_offset(conn, len);
  self(user).on_stream_data(id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
  return 0;
}

// Also runs after a complete response; that op is already done, so finish does nothing and the
// stream is only removed from the map.
int ConnImpl::cb_stream_close(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* user, void*) {
  ConnImpl& c = self(user);
  if (c.rejecting_) return 0;  // dropped with the early data; sent again
  auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  auto op = std::move(it->second);
  c.streams_.erase(it);
  std::string text = "stream closed before the response was complete";
  if ((flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET) != 0) text += " (error " + hex(code) + ")";
  op->finish(fail(std::move(text)));
  return 0;
}

int ConnImpl::cb_stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
  ConnImpl& c = self(user);
  auto it = c.streams_.find(id);
  if (it == c.streams_.end()) return 0;
  // The op stays in streams_ until its stream is closed; finishing it marks it done, so later data
  // is ignored.
  it->second->finish(fail("stream reset by peer with error " + hex(code)));
  return 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

Expected<EndpointPtr> open_endpoint(const asio::any_io_executor& base, const netaddr::SocketAddr& local) {
  auto ep = std::make_shared<EndpointImpl>(base);
  if (auto opened = ep->open(local); !opened) return std::move(opened).failure();
  // The read loop starts only after the socket is bound.
  ep->start_read();
  return EndpointPtr(std::move(ep));
}

Expected<ConnectionPtr> connect(const EndpointPtr& endpoint, const netaddr::SocketAddr& server,
                                tls::ClientConfigPtr tls, const ConnectOptions& options) {
  // An endpoint that did not come from open_endpoint fails the cast and is reported as closed.
  auto ep = std::dynamic_pointer_cast<EndpointImpl>(endpoint);
  if (!ep || ep->closed()) return fail("endpoint closed");
  // The endpoint socket is v6-only, so a server of the other family could not be reached through
  // it.
  if (ep->local_address().ip.v6 != server.ip.v6) return fail("endpoint of the other address family");
  auto conn = std::make_shared<ConnImpl>(ep, server);
  if (auto started = conn->init(std::move(tls), options); !started) return std::move(started).failure();
  // The connection is returned before its first packet leaves; callers learn the outcome from
  // wait_usable or from their exchange.
  asio::post(ep->strand(), [conn] { conn->kick(); });
  return ConnectionPtr(std::move(conn));
}

}  // namespace norvale::quic
