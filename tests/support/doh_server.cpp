/*
 * Runs a DNS-over-HTTPS test server on one loop thread, which polls a wake fd, the listening
 * socket and every connection. A connection moves from a TLS handshake that must select ALPN h2,
 * through an nghttp2 session whose callbacks gather each request, to a graceful drain or a hard
 * close, after which reap frees it. A request is recorded when its stream ends and answered by the
 * options' handler, a scripted or default reply, or the DNS table; ServerCore may hold the reply
 * and fire it later. Only the loop thread touches conns, and the test thread reaches them through
 * run_on_loop.
 */
#include "support/doh_server.h"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string_view>

#include "support/server_core.h"

namespace norvale::testing {
namespace {

using Clock = ServerClock;

// A request body beyond this is refused; the tests never send one near it.
constexpr size_t kMaxRequestBody = 1 << 20;
// How long a closing connection waits for the peer's end before the socket is dropped.
constexpr auto kDrainLimit = std::chrono::seconds(5);

// One request stream: the request as its frames arrive and the reply body that read_body hands
// out. max_frame, when non-zero, caps each DATA chunk, and reset_after, when set, resets the
// stream after that many body bytes.
struct Stream {
  DohRequest request;
  Bytes response;
  size_t sent = 0;
  size_t max_frame = 0;
  std::optional<size_t> reset_after;
};

// Goes from Handshaking to Open to Draining, or to Dead from any state; only reap frees a Dead
// connection.
enum class ConnState { Handshaking, Open, Draining, Dead };

struct Conn {
  // The static nghttp2 and GnuTLS callbacks get only the Conn, and they reach the server through
  // this.
  DohServer::Impl* server = nullptr;
  // Key in conns and the connection id carried in requests and in held replies.
  uint64_t index = 0;
  int fd = -1;
  ConnState state = ConnState::Handshaking;
  gnutls_session_t tls = nullptr;
  nghttp2_session* h2 = nullptr;
  bool wants_write = false;  // the socket is full; wait for POLLOUT
  Bytes client_cert;
  std::string client_sign_algo;
  std::string tls_version;
  std::string server_name;
  Bytes out;  // one chunk from nghttp2 on its way into TLS
  size_t out_off = 0;
  // Created on a request's HEADERS; erased on stream close, on an oversized body and by
  // reset_before_body.
  std::map<int32_t, Stream> streams;
  uint32_t completed = 0;
  bool goaway_sent = false;
  // The last stream id announced in GOAWAY; request_done refuses any later stream.
  int32_t goaway_last = 0;
  Clock::time_point drain_until{};
};

bool again(ssize_t rc) { return rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED; }

}  // namespace

// ServerCore carries the state shared with the test thread: mu, recorded requests, stats, scripted
// and held replies, the wake fd and the stop flag. Here its streams are keyed by HTTP/2 stream id.
struct DohServer::Impl : ServerCore<DohReply, DohRequest, DohServerStats, int32_t> {
  DohServerOptions opts;
  gnutls_certificate_credentials_t cred = nullptr;
  int listen_fd = -1;
  DnsTable table;

  // Shared with the test's thread.
  std::optional<uint32_t> goaway_after;

  // The loop thread's own.
  std::map<uint64_t, std::unique_ptr<Conn>> conns;
  uint64_t next_index = 1;

  // Connections are freed by run() as it ends; this releases only what the constructor set up.
  ~Impl() {
    if (listen_fd >= 0) ::close(listen_fd);
    if (cred != nullptr) gnutls_certificate_free_credentials(cred);
  }

  // ---- the loop ----

  void run() {
    // Each turn first runs queued tasks and due held replies. It then flushes, so the frames those
    // produced reach the socket before polling, and reaps dead connections so that none is polled.
    while (!stop.load()) {
      run_tasks();
      fire_due();
      for (auto& [_, c] : conns) {
        if (c->state == ConnState::Open) flush(*c);
      }
      reap();

      // The wake fd is always index 0 and the listener index 1, so connection i of polled is fds[i
      // + 2]. The pointers stay valid for the whole turn, because accept_all only adds map entries
      // and nothing erases one before the next reap.
      std::vector<pollfd> fds{{wake_fd, POLLIN, 0}, {listen_fd, POLLIN, 0}};
      std::vector<Conn*> polled;
      for (auto& [_, c] : conns) {
        short events = POLLIN;
        if (c->wants_write) events |= POLLOUT;
        fds.push_back({c->fd, events, 0});
        polled.push_back(c.get());
      }
      const int rc = ::poll(fds.data(), fds.size(), poll_timeout());
      if (rc < 0) continue;
      if (fds[0].revents != 0) clear_wake();
      if (fds[1].revents & POLLIN) accept_all();
      for (size_t i = 0; i < polled.size(); ++i) {
        if (fds[i + 2].revents != 0) on_io(*polled[i]);
      }
    }
    // On stop, every connection is closed at once, without a drain, and then freed.
    for (auto& [_, c] : conns) hard_close(*c);
    reap();
  }

  // Picks the earlier of the next held reply and any drain deadline, so an expired drain is reaped
  // on time rather than at the next packet.
  int poll_timeout() const {
    std::optional<Clock::time_point> next = next_due();
    for (const auto& [_, c] : conns) {
      if (c->state == ConnState::Draining) keep_earlier(next, c->drain_until);
    }
    return poll_timeout_ms(next);
  }

  void accept_all() {
    while (true) {
      const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->server = this;
      c->index = next_index++;
      c->fd = fd;
      update([](DohServerStats& s) {
        ++s.connections;
        ++s.open_connections;
      });
      // A connection whose TLS setup fails is still stored, marked Dead, so reap closes its fd and
      // takes back the open_connections count made above.
      if (!start_tls(*c)) {
        update([](DohServerStats& s) { ++s.handshake_failures; });
        hard_close(*c);
      }
      conns.emplace(c->index, std::move(c));
    }
  }

  bool start_tls(Conn& c) {
    if (gnutls_init(&c.tls, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL) < 0) return false;
    gnutls_session_set_ptr(c.tls, &c);
    if (gnutls_set_default_priority(c.tls) < 0) return false;
    if (!use_server_credentials(c.tls, cred, opts) || !require_alpn(c.tls, "h2")) return false;
    gnutls_transport_set_int(c.tls, c.fd);
    return true;
  }

  void on_io(Conn& c) {
    switch (c.state) {
      case ConnState::Handshaking:
        handshake(c);
        break;
      case ConnState::Open:
        read_tls(c);
        if (c.state == ConnState::Open) flush(c);
        break;
      case ConnState::Draining:
        drain(c);
        break;
      case ConnState::Dead:
        break;
    }
  }

  void handshake(Conn& c) {
    const int rc = gnutls_handshake(c.tls);
    if (again(rc)) {
      // Direction 1 means GnuTLS is waiting to write, so the next poll asks for POLLOUT.
      c.wants_write = gnutls_record_get_direction(c.tls) == 1;
      return;
    }
    c.wants_write = false;
    gnutls_datum_t proto{};
    // A handshake that completes without choosing h2 counts as a failure too; an alert goes out
    // only for one that failed.
    const bool h2 = rc >= 0 && gnutls_alpn_get_selected_protocol(c.tls, &proto) == 0 &&
                    std::string_view(reinterpret_cast<const char*>(proto.data), proto.size) == "h2";
    if (!h2) {
      if (rc < 0) gnutls_alert_send_appropriate(c.tls, rc);
      update([](DohServerStats& s) { ++s.handshake_failures; });
      hard_close(c);
      return;
    }
    // These TLS facts are kept on the connection and copied into every request made on it.
    c.client_cert = peer_leaf_cert(c.tls);
    if (const int algo = gnutls_sign_algorithm_get_client(c.tls); algo > 0) {
      c.client_sign_algo = gnutls_sign_get_name(static_cast<gnutls_sign_algorithm_t>(algo));
    }
    if (const char* version = gnutls_protocol_get_name(gnutls_protocol_get_version(c.tls))) c.tls_version = version;
    char name[256];
    size_t name_len = sizeof name;
    unsigned name_type = 0;
    if (gnutls_server_name_get(c.tls, name, &name_len, &name_type, 0) == 0 && name_type == GNUTLS_NAME_DNS) {
      c.server_name.assign(name, strnlen(name, name_len));
    }
    if (!start_h2(c)) {
      hard_close(c);
      return;
    }
    c.state = ConnState::Open;
    update([](DohServerStats& s) { ++s.handshakes; });
    std::optional<uint32_t> goaway;
    {
      std::lock_guard lock(mu);
      goaway = goaway_after;
    }
    // goaway_after 0 sends GOAWAY with last stream 0 before any request, so request_done refuses
    // every stream on this connection.
    if (goaway && *goaway == 0) send_goaway(c, 0);
    // The client's first frames may already sit in the TLS buffer with its Finished message.
    read_tls(c);
  }

  void read_tls(Conn& c) {
    uint8_t buf[16384];
    // The loop ends as soon as a callback closes the connection, for example a CloseTcp reply
    // acted on inside nghttp2_session_mem_recv.
    while (c.state == ConnState::Open) {
      const ssize_t n = gnutls_record_recv(c.tls, buf, sizeof buf);
      if (again(n)) {
        if (gnutls_record_check_pending(c.tls) == 0) return;
        continue;
      }
      // Non-fatal errors are passed over; 0 is the peer's close, and any fatal error ends the
      // connection.
      if (n < 0 && gnutls_error_is_fatal(static_cast<int>(n)) == 0) continue;
      if (n <= 0) {
        hard_close(c);
        return;
      }
      if (nghttp2_session_mem_recv(c.h2, buf, static_cast<size_t>(n)) < 0) {
        hard_close(c);
        return;
      }
    }
  }

  void flush(Conn& c) {
    while (c.state == ConnState::Open) {
      // Sends the rest of the chunk GnuTLS has not yet taken, then the next chunk nghttp2
      // produces.
      if (c.out_off < c.out.size()) {
        // On AGAIN GnuTLS must be called again with the same data: the chunk stays put.
        const ssize_t n =
            gnutls_record_send(c.tls, c.out.data() + c.out_off, c.out.size() - c.out_off);
        if (again(n)) {
          c.wants_write = true;
          return;
        }
        if (n < 0) {
          hard_close(c);
          return;
        }
        c.out_off += static_cast<size_t>(n);
        continue;
      }
      c.out.clear();
      c.out_off = 0;
      c.wants_write = false;
      const uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(c.h2, &data);
      if (n < 0) {
        hard_close(c);
        return;
      }
      if (n == 0) break;
      c.out.assign(data, data + n);
    }
    // A session that wants neither to read nor to write, as after a GOAWAY once its streams are
    // done, is ended gracefully.
    if (c.state == ConnState::Open && nghttp2_session_want_read(c.h2) == 0 &&
        nghttp2_session_want_write(c.h2) == 0) {
      start_drain(c);
    }
  }

  // A graceful end: TLS close and FIN, then read until the peer closes too, so that the
  // peer gets every frame before the socket goes (closing with unread input sends a reset).
  void start_drain(Conn& c) {
    // SHUT_WR sends close_notify without waiting for the peer's.
    gnutls_bye(c.tls, GNUTLS_SHUT_WR);
    ::shutdown(c.fd, SHUT_WR);
    c.state = ConnState::Draining;
    c.wants_write = false;
    c.drain_until = Clock::now() + kDrainLimit;
    // Nothing more will be sent on this connection, so its held replies are dropped.
    drop_pending(c.index);
  }

  void drain(Conn& c) {
    uint8_t buf[4096];
    while (true) {
      // TLS is no longer read: raw bytes are thrown away until the socket would block, and EOF or
      // an error ends the connection.
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
      hard_close(c);
      return;
    }
  }

  // Only marks the connection; reap frees the sessions and the fd later, so a close made inside an
  // nghttp2 callback never frees the session running that callback.
  void hard_close(Conn& c) {
    if (c.state == ConnState::Dead) return;
    c.state = ConnState::Dead;
    drop_pending(c.index);
  }

  void reap() {
    const auto now = Clock::now();
    for (auto it = conns.begin(); it != conns.end();) {
      Conn& c = *it->second;
      if (c.state == ConnState::Draining && now >= c.drain_until) hard_close(c);
      if (c.state != ConnState::Dead) {
        ++it;
        continue;
      }
      if (c.h2 != nullptr) nghttp2_session_del(c.h2);
      if (c.tls != nullptr) gnutls_deinit(c.tls);
      ::close(c.fd);
      update([](DohServerStats& s) { --s.open_connections; });
      it = conns.erase(it);
    }
  }

  // ---- HTTP/2 ----

  bool start_h2(Conn& c) {
    // nghttp2 copies the callbacks into the session, so the set is freed right away; the Conn is
    // the user data every callback receives.
    nghttp2_session_callbacks* cbs = nullptr;
    if (nghttp2_session_callbacks_new(&cbs) != 0) return false;
    nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cbs, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, on_data_chunk);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, on_stream_close);
    nghttp2_session_callbacks_set_on_frame_send_callback(cbs, on_frame_send);
    const int rc = nghttp2_session_server_new(&c.h2, cbs, &c);
    nghttp2_session_callbacks_del(cbs);
    if (rc != 0) return false;
    // The SETTINGS frame is only queued here; the next flush sends it.
    const nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, opts.max_concurrent_streams}};
    return nghttp2_submit_settings(c.h2, NGHTTP2_FLAG_NONE, settings, 1) == 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Conn*>(user);
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      Stream& s = c.streams[frame->hd.stream_id];
      s.request.connection = c.index;
      s.request.stream_id = frame->hd.stream_id;
      s.request.client_cert_der = c.client_cert;
      s.request.client_sign_algo = c.client_sign_algo;
      s.request.tls_version = c.tls_version;
      s.request.server_name = c.server_name;
      // Counts the streams held once this one is added and records the peak across all
      // connections.
      const uint64_t open = c.streams.size();
      c.server->update([open](DohServerStats& st) { st.most_concurrent_streams = std::max(st.most_concurrent_streams, open); });
    }
    return 0;
  }

  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    // Counts every REFUSED_STREAM reset actually sent, whichever code path queued it.
    if (frame->hd.type == NGHTTP2_RST_STREAM && frame->rst_stream.error_code == NGHTTP2_REFUSED_STREAM) {
      static_cast<Conn*>(user)->server->update([](DohServerStats& st) { ++st.refused_streams; });
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                       size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                       void* user) {
    auto& c = *static_cast<Conn*>(user);
    auto it = c.streams.find(frame->hd.stream_id);
    if (it == c.streams.end()) return 0;
    DohRequest& r = it->second.request;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      r.method = std::move(v);
    } else if (n == ":scheme") {
      r.scheme = std::move(v);
    } else if (n == ":authority") {
      r.authority = std::move(v);
    } else if (n == ":path") {
      r.path = std::move(v);
    } else {
      r.headers.emplace_back(std::string(n), std::move(v));
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* h2, uint8_t, int32_t stream_id, const uint8_t* data,
                           size_t len, void* user) {
    auto& c = *static_cast<Conn*>(user);
    auto it = c.streams.find(stream_id);
    if (it == c.streams.end()) return 0;
    Bytes& body = it->second.request.body;
    // Past 1 MiB the stream is refused and erased, so its later chunks and END_STREAM are ignored.
    if (body.size() + len > kMaxRequestBody) {
      nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_REFUSED_STREAM);
      c.streams.erase(it);
      return 0;
    }
    body.insert(body.end(), data, data + len);
    return 0;
  }

  static int on_frame_recv(nghttp2_session* h2, const nghttp2_frame* frame, void* user) {
    auto& c = *static_cast<Conn*>(user);
    // With reset_before_body, a request whose HEADERS do not end the stream is reset before any of
    // its body is read, and it is never recorded.
    if (c.server->opts.reset_before_body && frame->hd.type == NGHTTP2_HEADERS &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0 && c.streams.count(frame->hd.stream_id) != 0) {
      nghttp2_submit_rst_stream(h2, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
      c.streams.erase(frame->hd.stream_id);
      return 0;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
        c.streams.count(frame->hd.stream_id) != 0) {
      // headers_ended_stream tells a request that came with no DATA frame apart from one whose
      // body ended it.
      if (frame->hd.type == NGHTTP2_HEADERS) c.streams[frame->hd.stream_id].request.headers_ended_stream = true;
      c.server->request_done(c, frame->hd.stream_id);
    }
    return 0;
  }

  // Whatever ends the stream, its Stream entry and any held reply for it go, so a late reply finds
  // nothing to act on.
  static int on_stream_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
    auto& c = *static_cast<Conn*>(user);
    c.streams.erase(stream_id);
    c.server->drop_pending(c.index, stream_id);
    return 0;
  }

  void send_goaway(Conn& c, int32_t last) {
    if (c.goaway_sent) return;
    nghttp2_submit_goaway(c.h2, NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR, nullptr, 0);
    c.goaway_sent = true;
    c.goaway_last = last;
  }

  // Example with goaway_after 2 and client streams 1, 3 and 5: streams 1 and 3 are answered, and
  // GOAWAY with last stream 3 follows the second. Stream 5 is then refused here without being
  // recorded or counted.
  void request_done(Conn& c, int32_t id) {
    if (c.goaway_sent && id > c.goaway_last) {
      // Beyond the GOAWAY's last stream: refused, as the client was told.
      nghttp2_submit_rst_stream(c.h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    DohReply reply;
    std::optional<uint32_t> goaway;
    {
      std::lock_guard lock(mu);
      // Recorded before the handler runs; waiters are woken only after the lock is dropped.
      recorded.push_back(c.streams[id].request);
      ++stats.requests;
      if (!opts.handler) reply = next_reply_locked();
      goaway = goaway_after;
    }
    cv.notify_all();
    if (opts.handler) reply = opts.handler(c.streams[id].request);
    ++c.completed;
    if (goaway && *goaway > 0 && c.completed >= *goaway) send_goaway(c, id);
    // A reply that ServerCore holds or delays is acted on later by fire_due; any other reply is
    // sent now.
    if (!defer(c.index, id, reply)) act(c, id, reply);
  }

  void fire_due() {
    for (auto& p : take_due()) {
      auto it = conns.find(p.conn);
      // The connection may have closed or begun draining while the reply was held.
      if (it != conns.end() && it->second->state == ConnState::Open) {
        act(*it->second, p.stream, p.reply);
      }
    }
  }

  static ssize_t read_body(nghttp2_session*, int32_t, uint8_t* buf, size_t length,
                           uint32_t* flags, nghttp2_data_source* source, void*) {
    auto& s = *static_cast<Stream*>(source->ptr);
    // Example: a 100-byte body with reset_after 40 and max_frame 16 goes out as 16, 16 and 8
    // bytes, and the next call resets the stream. EOF is set only when the whole body is out.
    if (s.reset_after && s.sent >= *s.reset_after) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nghttp2 resets the stream
    }
    const size_t end = std::min(s.response.size(), s.reset_after.value_or(s.response.size()));
    size_t n = std::min(length, end - s.sent);
    if (s.max_frame > 0) n = std::min(n, s.max_frame);
    std::memcpy(buf, s.response.data() + s.sent, n);
    s.sent += n;
    if (s.sent == s.response.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  void act(Conn& c, int32_t id, const DohReply& reply) {
    auto it = c.streams.find(id);
    if (it == c.streams.end()) return;  // reset by the client meanwhile
    switch (reply.kind) {
      case DohReply::Kind::ResetStream:
        nghttp2_submit_rst_stream(c.h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_INTERNAL_ERROR);
        return;
      case DohReply::Kind::RefuseStream:
        nghttp2_submit_rst_stream(c.h2, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
        return;
      case DohReply::Kind::CloseTcp:
        hard_close(c);
        return;
      case DohReply::Kind::Answer:
        break;
    }
    Stream& s = it->second;
    int status = reply.status;
    if (reply.body) {
      s.response = *reply.body;
    } else {
      // Without a fixed body, the request body is taken as a DNS query and answered from the
      // table.
      s.response = table.answer(s.request.body);
      if (s.response.empty() && status == 200) status = 400;  // not even a DNS header
    }
    s.max_frame = reply.max_frame;
    s.reset_after = reply.reset_after;
    const std::string status_text = std::to_string(status);
    // An empty content_type leaves the header out altogether. content-length is always the full
    // body size, even when reset_after cuts the body short.
    const std::string type = reply.content_type.value_or("application/dns-message");
    const std::string length = std::to_string(s.response.size());
    // nghttp2 copies names and values when the response is submitted, so these pointers need only
    // last through that call.
    auto nv = [](std::string_view name, const std::string& value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                        value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    std::vector<nghttp2_nv> headers{nv(":status", status_text)};
    if (!type.empty()) headers.push_back(nv("content-type", type));
    headers.push_back(nv("content-length", length));
    for (const auto& [name, value] : reply.headers) headers.push_back(nv(name, value));
    nghttp2_data_provider body{};
    // The body is read later, during mem_send, from the Stream in c.streams, which stays until the
    // stream closes. An empty body gets no provider, so the HEADERS frame ends the stream.
    body.source.ptr = &s;
    body.read_callback = read_body;
    nghttp2_submit_response(c.h2, id, headers.data(), headers.size(),
                            s.response.empty() ? nullptr : &body);
  }
};

DohServer::DohServer(DohServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.opts = std::move(options);
  // Client certificates are checked per connection against opts.client_cert, with the Conn found
  // through the session pointer set in start_tls.
  load_server_credentials(&m.cred, m.opts, [](gnutls_session_t tls) -> int {
    const auto& c = *static_cast<Conn*>(gnutls_session_get_ptr(tls));
    return verify_client_cert(tls, c.server->opts.client_cert);
  }, "doh server");
  // The port actually bound is kept in port_. The loop thread starts only once the socket listens
  // and the credentials are loaded.
  const BoundSocket bound = bind_server_socket(m.opts.address, m.opts.port, SOCK_STREAM, "doh server");
  m.listen_fd = bound.fd;
  if (::listen(m.listen_fd, 64) != 0) {
    throw std::runtime_error(std::string("doh server: listen: ") + std::strerror(errno));
  }
  port_ = bound.port;
  m.start("doh server", "test-doh-srv", [&m] { m.run(); });
}

DohServer::~DohServer() { impl_->finish(); }

const std::string& DohServer::address() const { return impl_->opts.address; }

DnsTable& DohServer::table() { return impl_->table; }

void DohServer::set_default_reply(DohReply reply) { impl_->set_default_reply(std::move(reply)); }

void DohServer::script(DohReply reply) { impl_->script(std::move(reply)); }

// Read at each handshake and each completed request, so a change affects only connections and
// requests from then on.
void DohServer::set_goaway_after(std::optional<uint32_t> streams) {
  std::lock_guard lock(impl_->mu);
  impl_->goaway_after = streams;
}

void DohServer::release_held() { impl_->release_held(); }

void DohServer::goaway_all() {
  // Each open connection gets a GOAWAY naming the last stream it has processed, so requests
  // already under way still finish.
  impl_->run_on_loop([m = impl_.get()] {
    for (auto& [_, c] : m->conns) {
      if (c->state == ConnState::Open) {
        m->send_goaway(*c, nghttp2_session_get_last_proc_stream_id(c->h2));
      }
    }
  });
}

void DohServer::close_all() {
  // Runs on the loop thread, which alone owns conns; every connection is closed without a drain
  // and freed within the same task.
  impl_->run_on_loop([m = impl_.get()] {
    for (auto& [_, c] : m->conns) m->hard_close(*c);
    m->reap();
  });
}

std::vector<DohRequest> DohServer::requests() const { return impl_->requests(); }

DohServerStats DohServer::stats() const { return impl_->stats_now(); }

bool DohServer::wait_for(const std::function<bool(const DohServerStats&)>& pred,
                         std::chrono::milliseconds limit) const {
  return impl_->wait_for(pred, limit);
}

bool DohServer::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
  return impl_->wait_for_requests(n, limit);
}

}  // namespace norvale::testing
