/*
 * Runs each accepted loopback connection through a GnuTLS server handshake on its own thread. A
 * custom transport copies every byte read from the client into a HandshakeRecord, and a pre-hook
 * copies each incoming handshake message into it. The constructor loads the key pair, client roots
 * and a ticket key into one credentials object that every session shares, binds an ephemeral port
 * and starts the acceptor thread. The acceptor and the workers share open_fds_, workers_, records_
 * and connections_ under mu_. Each connection adds one record after its handshake, before the
 * serve callback or echo runs.
 */
#include "support/tls_server.h"

#include <gnutls/x509.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace norvale::testing {
namespace {

// Turns a negative GnuTLS return code into an exception that carries the step name and GnuTLS's
// error text; zero and positive codes pass through.
void check(int rc, const char* what) {
  if (rc < 0) throw std::runtime_error(std::string("tls server: ") + what + ": " + gnutls_strerror(rc));
}

// The datum points into b without copying, so b must outlive every use of it.
gnutls_datum_t datum(const Bytes& b) {
  return gnutls_datum_t{const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

// Sends each received record back, looping over partial sends. AGAIN and INTERRUPTED are retried.
// A zero return (peer closed), a fatal receive error or a failed send ends the loop.
void echo(gnutls_session_t session) {
  char buf[4096];
  for (;;) {
    ssize_t n = gnutls_record_recv(session, buf, sizeof buf);
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    if (n <= 0) return;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = gnutls_record_send(session, buf + off, static_cast<size_t>(n - off));
      if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) continue;
      if (w < 0) return;
      off += w;
    }
  }
}

// What a connection's transport and handshake hook record for its HandshakeRecord.
struct Capture {
  // The connection's socket, used by the pull, push and poll callbacks.
  int fd = -1;
  // Where read bytes and handshake messages are copied; set to null after the handshake so
  // application data is not recorded.
  HandshakeRecord* rec = nullptr;
};

// GnuTLS's read callback: reads the socket and, while rec is set, appends every byte read to
// client_bytes, so the record holds the client's raw TLS records as they came off the wire.
ssize_t pull_recorded(gnutls_transport_ptr_t ptr, void* buf, size_t size) {
  auto* cap = static_cast<Capture*>(ptr);
  const ssize_t n = ::recv(cap->fd, buf, size, 0);
  if (n > 0 && cap->rec != nullptr) {
    const auto* b = static_cast<const uint8_t*>(buf);
    cap->rec->client_bytes.insert(cap->rec->client_bytes.end(), b, b + n);
  }
  return n;
}

// Lets GnuTLS wait for data with a timeout; GNUTLS_INDEFINITE_TIMEOUT maps to poll's -1, which
// waits forever.
int wait_readable(gnutls_transport_ptr_t ptr, unsigned ms) {
  pollfd p{static_cast<Capture*>(ptr)->fd, POLLIN, 0};
  return ::poll(&p, 1, ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(ms));
}

// MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE.
ssize_t push_plain(gnutls_transport_ptr_t ptr, const void* buf, size_t size) {
  return ::send(static_cast<Capture*>(ptr)->fd, buf, size, MSG_NOSIGNAL);
}

// Runs before GnuTLS processes each handshake message, and only incoming messages are kept. Each
// is rebuilt as a type byte, a 3-byte big-endian length and the body. For example, a 300-byte body
// of type 11 gets the prefix 0B 00 01 2C. Types above 255 are skipped because they cannot fit the
// one-byte type field.
int record_client_message(gnutls_session_t session, unsigned htype, unsigned, unsigned incoming,
                          const gnutls_datum_t* msg) {
  auto* cap = static_cast<Capture*>(gnutls_session_get_ptr(session));
  if (incoming == 0 || cap == nullptr || cap->rec == nullptr || htype > 255) return 0;
  const size_t n = msg != nullptr ? msg->size : 0;
  Bytes m = {static_cast<uint8_t>(htype), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
             static_cast<uint8_t>(n)};
  if (n > 0) m.insert(m.end(), msg->data, msg->data + n);
  cap->rec->client_messages.push_back(std::move(m));
  return 0;
}

// After a failed handshake: the rest of what the client sent, until it closes (a guard of 10 s
// against a client that never does). Our side ends first, so the client stops waiting for us.
void drain(int fd, Bytes& out) {
  ::shutdown(fd, SHUT_WR);
  // Ends on 10 s with no data, on EOF or on any error; whatever was read up to then stays in out.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10'000) <= 0) return;
    uint8_t buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    out.insert(out.end(), buf, buf + n);
  }
}

}  // namespace

// Throws on any GnuTLS or socket setup failure. The key is loaded as plain, unencrypted PKCS#8
// DER. Each client root becomes a trust anchor for checking client certificates.
TlsServer::TlsServer(TlsServerOptions options) : options_(std::move(options)) {
  check(gnutls_global_init(), "global init");
  check(gnutls_certificate_allocate_credentials(&cred_), "credentials");
  gnutls_datum_t cert = datum(options_.cert_der);
  gnutls_datum_t key = datum(options_.key_der);
  check(gnutls_certificate_set_x509_key_mem2(cred_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN),
        "server key");
  for (const auto& root : options_.client_roots) {
    gnutls_datum_t r = datum(root);
    check(gnutls_certificate_set_x509_trust_mem(cred_, &r, GNUTLS_X509_FMT_DER), "client root");
  }
  // One ticket key serves every session of this server, so a client can resume across its
  // connections to it.
  check(gnutls_session_ticket_key_generate(&ticket_key_), "ticket key");

  const int family = options_.ipv6 ? AF_INET6 : AF_INET;
  listen_fd_ = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("tls server: socket");
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (options_.ipv6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  }
  // Backlog of 64 pending connections.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(listen_fd_, 64) != 0) {
    ::close(listen_fd_);
    throw std::runtime_error(std::string("tls server: bind/listen: ") + strerror(errno));
  }
  // The bind used port 0, so the kernel chose the port; getsockname reads it back.
  len = sizeof ss;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = options_.ipv6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                        : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // A write to this eventfd is what wakes accept_loop's poll at shutdown.
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  // Started last, once every field the loop reads is set.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Order matters. First, stopping_ is set and open sockets are shut down under the lock, so workers
// blocked in the handshake or in echo return. Then the acceptor is woken and joined; after seeing
// stopping_ it adds no more workers.
TlsServer::~TlsServer() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  uint64_t v = 1;
  (void)!::write(stop_fd_, &v, sizeof v);
  acceptor_.join();
  // workers_ is swapped out under the lock and joined after the lock is released, because each
  // worker takes mu_ at its end and joining while holding it would deadlock.
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  ::close(listen_fd_);
  ::close(stop_fd_);
  // Freed only after every worker has joined, so no session still uses the ticket key or the
  // credentials.
  gnutls_free(ticket_key_.data);
  gnutls_certificate_free_credentials(cred_);
}

std::string TlsServer::address_text() const {
  return options_.ipv6 ? "[::1]:" + std::to_string(port_) : "127.0.0.1:" + std::to_string(port_);
}

size_t TlsServer::connections() const {
  std::lock_guard lock(mu_);
  return connections_;
}

std::vector<HandshakeRecord> TlsServer::records() const {
  std::lock_guard lock(mu_);
  return records_;
}

// Returns whatever is there after 60 s, so the result may hold fewer than n records.
std::vector<HandshakeRecord> TlsServer::wait_records(size_t n) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, std::chrono::seconds(60), [&] { return records_.size() >= n; });
  return records_;
}

// A stop_fd_ event wins over a pending connection. Failed accepts are retried, while any poll
// error other than EINTR ends the loop.
void TlsServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // stopping_ is checked under mu_. A connection accepted after shutdown began is closed rather
    // than served, because the destructor has already shut down the sockets it knew of.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    // Counts every accepted connection, including ones whose handshake fails.
    ++connections_;
    open_fds_.push_back(fd);
    workers_.emplace_back([this, fd] { serve_connection(fd); });
  }
}

// Each setup step runs only if the previous ones succeeded, so rc holds the first failure and the
// record reports its text.
void TlsServer::serve_connection(int fd) {
  HandshakeRecord rec;
  Capture capture{fd, &rec};
  gnutls_session_t session = nullptr;
  int rc = gnutls_init(&session, GNUTLS_SERVER | GNUTLS_NO_SIGNAL | (options_.early_data ? GNUTLS_ENABLE_EARLY_DATA : 0));
  if (rc >= 0) {
    const char* err_pos = nullptr;
    rc = gnutls_priority_set_direct(session, options_.priority.c_str(), &err_pos);
  }
  if (rc >= 0) rc = gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rc >= 0) rc = gnutls_session_ticket_enable_server(session, &ticket_key_);
  if (rc >= 0 && !options_.alpn.empty()) {
    std::vector<gnutls_datum_t> protos;
    for (const auto& p : options_.alpn) {
      // Each datum points into a string held in options_, not a copy.
      protos.push_back({reinterpret_cast<unsigned char*>(const_cast<char*>(p.data())), static_cast<unsigned>(p.size())});
    }
    rc = gnutls_alpn_set_protocols(session, protos.data(), static_cast<unsigned>(protos.size()), 0);
  }
  if (rc >= 0) {
    switch (options_.client_auth) {
      case ClientAuth::None: break;
      case ClientAuth::Request: gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUEST); break;
      case ClientAuth::Require: gnutls_certificate_server_set_request(session, GNUTLS_CERT_REQUIRE); break;
    }
    // capture lives on this thread's stack and serves as both the transport pointer and the
    // session pointer; the session is deinitialised before this function returns.
    gnutls_transport_set_ptr(session, &capture);
    gnutls_transport_set_pull_function(session, pull_recorded);
    gnutls_transport_set_pull_timeout_function(session, wait_readable);
    gnutls_transport_set_push_function(session, push_plain);
    gnutls_session_set_ptr(session, &capture);
    // A PRE hook on every message type sees each message before GnuTLS acts on it, including a
    // message that makes the handshake fail.
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_ANY, GNUTLS_HOOK_PRE, record_client_message);
    gnutls_handshake_set_timeout(session, 60'000);
    // Non-fatal errors restart the handshake; a fatal one ends the loop with rc below zero.
    do {
      rc = gnutls_handshake(session);
    } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
    capture.rec = nullptr;  // what follows a good handshake is the application's
    if (rc < 0) drain(fd, rec.client_bytes);
  }
  // Checked whether or not the handshake succeeded. client_cert_trusted needs both verification to
  // succeed and an empty status.
  if (session != nullptr) {
    unsigned n = 0;
    const gnutls_datum_t* peers = gnutls_certificate_get_peers(session, &n);
    if (peers != nullptr && n > 0) {
      rec.client_cert = true;
      rec.client_cert_der.assign(peers[0].data, peers[0].data + peers[0].size);
      unsigned status = 0;
      rec.client_cert_trusted = gnutls_certificate_verify_peers2(session, &status) >= 0 && status == 0;
    }
  }
  if (rc < 0) {
    rec.error = gnutls_strerror(rc);
  } else {
    rec.ok = true;
    // A non-positive value leaves client_sign_algo empty.
    int algo = gnutls_sign_algorithm_get_client(session);
    if (algo > 0) rec.client_sign_algo = gnutls_sign_get_name(static_cast<gnutls_sign_algorithm_t>(algo));
    const char* ver = gnutls_protocol_get_name(gnutls_protocol_get_version(session));
    rec.version = ver != nullptr ? ver : "";
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(session, &proto) == 0) {
      rec.alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    rec.resumed = gnutls_session_is_resumed(session) != 0;
  }
  {
    std::lock_guard lock(mu_);
    records_.push_back(rec);
  }
  // Notified after the lock is released; wait_records re-checks its count on each new record.
  cv_.notify_all();
  // The record is published before serving, so a test can read it while the connection is still
  // open.
  if (rc >= 0) {
    if (options_.serve) {
      options_.serve(session);
    } else {
      echo(session);
    }
    gnutls_bye(session, GNUTLS_SHUT_WR);
  }
  if (session != nullptr) gnutls_deinit(session);
  {
    std::lock_guard lock(mu_);
    // The fd is removed before it is closed, so the destructor never shuts down an fd number that
    // may already have been reused.
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::close(fd);
}

}  // namespace norvale::testing
