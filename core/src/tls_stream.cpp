/*
 * A TLS client stream over TCP, built on asio coroutines and GnuTLS. connect runs three steps in
 * order: open makes the socket, connect_tcp dials it and makes it non-blocking, and handshake
 * drives a ClientSession on the raw descriptor. After the handshake, reads go through the Socket's
 * read-ahead buffer, and writes still go straight to the descriptor. try_read never waits, while
 * read_some and write_all wait on the socket whenever GnuTLS reports that it would block.
 * handshake must succeed before any read, write or ALPN query, because session_ is set only there.
 */
#include "tls_stream.h"

#include <gnutls/gnutls.h>

#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace norvale::tls {

struct TlsStream::Socket {
  explicit Socket(asio::any_io_executor ex) : sock(std::move(ex)) {}
  asio::ip::tcp::socket sock;
  // After the handshake GnuTLS reads through this buffer: one system call takes whatever the
  // socket holds, and the records in it are served from memory (GnuTLS asks for each record's
  // header and body separately).
  std::vector<uint8_t> ahead;
  // ahead_off is the next unread byte and ahead_len the end of the data held. When they are equal,
  // the buffer is drained and the next pull goes to the socket.
  size_t ahead_off = 0;
  size_t ahead_len = 0;
};

namespace {

// 32 KiB holds at least one full TLS record (2^14 bytes of plaintext plus expansion), so one recv
// can often serve several records.
constexpr size_t kReadAhead = 32 * 1024;

// GnuTLS's pull function after the handshake. Would-block only once the buffer is empty and
// the socket has nothing, so a reader that then waits for readability waits for new data.
ssize_t pull_ahead(gnutls_transport_ptr_t ptr, void* data, size_t size) {
  auto* s = static_cast<TlsStream::Socket*>(ptr);
  if (s->ahead_off == s->ahead_len) {
    // A refill asks for the whole buffer, not just `size`. A negative result leaves errno set, and
    // on this non-blocking socket EAGAIN becomes GNUTLS_E_AGAIN. Zero means end of stream.
    const ssize_t n = ::recv(s->sock.native_handle(), s->ahead.data(), s->ahead.size(), 0);
    if (n <= 0) return n;  // errno tells GnuTLS why
    s->ahead_off = 0;
    s->ahead_len = static_cast<size_t>(n);
  }
  // Partial serving: if GnuTLS asks for a 5-byte header and 1000 bytes are buffered, 5 are copied
  // and ahead_off becomes 5, so the body is served from memory.
  const size_t take = std::min(size, s->ahead_len - s->ahead_off);
  std::memcpy(data, s->ahead.data() + s->ahead_off, take);
  s->ahead_off += take;
  return static_cast<ssize_t>(take);
}

// Whether pull_ahead has data within `ms`: GnuTLS asks before a read it may time out.
int pull_timeout_ahead(gnutls_transport_ptr_t ptr, unsigned int ms) {
  auto* s = static_cast<TlsStream::Socket*>(ptr);
  if (s->ahead_off < s->ahead_len) return 1;
  pollfd p{s->sock.native_handle(), POLLIN, 0};
  // GNUTLS_INDEFINITE_TIMEOUT maps to poll's infinite -1. Other values are clamped so they fit
  // poll's int, so 3000000000 ms becomes 2147483647.
  const int timeout = ms == GNUTLS_INDEFINITE_TIMEOUT ? -1 : static_cast<int>(std::min<unsigned>(ms, INT32_MAX));
  return ::poll(&p, 1, timeout);
}

asio::ip::tcp::endpoint endpoint_of(const netaddr::SocketAddr& addr) {
  if (addr.ip.v6) {
    asio::ip::address_v6::bytes_type b;
    std::copy(addr.ip.bytes.begin(), addr.ip.bytes.end(), b.begin());
    // scope_id is passed through so link-local IPv6 addresses keep their interface.
    return {asio::ip::address_v6(b, addr.scope_id), addr.port};
  }
  asio::ip::address_v4::bytes_type b = {addr.ip.bytes[0], addr.ip.bytes[1], addr.ip.bytes[2], addr.ip.bytes[3]};
  return {asio::ip::address_v4(b), addr.port};
}

// Waits until the socket is ready in the direction GnuTLS last wanted.
asio::awaitable<asio::error_code> wait_direction(asio::ip::tcp::socket& sock, gnutls_session_t session) {
  asio::error_code ec;
  // A direction of 0 means GnuTLS was last blocked reading, and any other value means it was
  // blocked writing.
  const auto dir = gnutls_record_get_direction(session) == 0 ? asio::ip::tcp::socket::wait_read
                                                             : asio::ip::tcp::socket::wait_write;
  co_await sock.async_wait(dir, asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

}  // namespace

TlsStream::TlsStream(std::unique_ptr<Socket> socket, netaddr::SocketAddr addr)
    : socket_(std::move(socket)), addr_(addr) {}

TlsStream::~TlsStream() {
  asio::error_code ignored;
  socket_->sock.close(ignored);
}

asio::awaitable<Expected<std::unique_ptr<TlsStream>>> TlsStream::connect(netaddr::SocketAddr addr,
                                                                         ClientConfigPtr config) {
  auto opened = co_await open(addr);
  if (!opened) co_return std::move(opened).failure();
  std::unique_ptr<TlsStream> stream = std::move(opened).value();
  if (auto connected = co_await stream->connect_tcp(); !connected) co_return std::move(connected).failure();
  if (auto shook = co_await stream->handshake(std::move(config)); !shook) co_return std::move(shook).failure();
  co_return stream;
}

asio::awaitable<Expected<std::unique_ptr<TlsStream>>> TlsStream::open(netaddr::SocketAddr addr) {
  auto socket = std::make_unique<Socket>(co_await asio::this_coro::executor);
  asio::error_code ec;
  socket->sock.open(addr.ip.v6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4(), ec);
  if (ec) co_return fail(ec.message());
  co_return std::unique_ptr<TlsStream>(new TlsStream(std::move(socket), addr));
}

asio::awaitable<Expected<void>> TlsStream::connect_tcp() {
  asio::error_code ec;
  co_await socket_->sock.async_connect(endpoint_of(addr_), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return fail(ec.message());
  asio::error_code ignored;
  socket_->sock.set_option(asio::ip::tcp::no_delay(true), ignored);
  // GnuTLS calls recv and send on this descriptor itself, so it has to be non-blocking. Otherwise
  // gnutls_handshake would block the executor thread and never return GNUTLS_E_AGAIN for the
  // coroutine to await.
  socket_->sock.non_blocking(true, ec);
  if (ec) co_return fail(ec.message());
  co_return Expected<void>();
}

asio::awaitable<Expected<void>> TlsStream::handshake(ClientConfigPtr config, std::string host_name) {
  // The printed address is the ticket-store key, so resumption is per address and port.
  auto created = ClientSession::create(std::move(config), Carrier::Tcp, netaddr::to_string(addr_), std::move(host_name));
  if (!created) co_return std::move(created).failure();
  std::unique_ptr<ClientSession> session = std::move(created).value();
  gnutls_session_t s = session->native();
  gnutls_transport_set_int(s, socket_->sock.native_handle());
  for (;;) {
    int rc = gnutls_handshake(s);
    if (rc == GNUTLS_E_SUCCESS) break;
    if (rc == GNUTLS_E_AGAIN || rc == GNUTLS_E_INTERRUPTED) {
      const asio::error_code ec = co_await wait_direction(socket_->sock, s);
      if (ec) co_return fail(ec.message());
      continue;
    }
    // A non-fatal code, such as a warning alert, just retries the handshake step.
    if (gnutls_error_is_fatal(rc) == 0) continue;
    co_return fail(session->describe_error(rc));
  }
  // This runs before any read, so a TLS 1.2 session's resumption data is kept.
  session->handshake_done();
  // From here on records are read through the read-ahead buffer; writes stay direct.
  socket_->ahead.resize(kReadAhead);
  // The receive pointer becomes the Socket for pull_ahead. The send pointer stays the descriptor,
  // so GnuTLS's default push still writes to the socket.
  gnutls_transport_set_ptr2(s, socket_.get(), reinterpret_cast<gnutls_transport_ptr_t>(
                                                  static_cast<intptr_t>(socket_->sock.native_handle())));
  gnutls_transport_set_pull_function(s, pull_ahead);
  gnutls_transport_set_pull_timeout_function(s, pull_timeout_ahead);
  // session_ is assigned only after success, which is why close can tell a stream that never
  // finished its handshake.
  session_ = std::move(session);
  gnutls_datum_t proto{};
  // alpn_ stays empty when the server selected no protocol.
  if (gnutls_alpn_get_selected_protocol(session_->native(), &proto) == 0) {
    alpn_.assign(reinterpret_cast<const char*>(proto.data), proto.size);
  }
  co_return Expected<void>();
}

Expected<std::optional<size_t>> TlsStream::try_read(std::span<uint8_t> buf) {
  gnutls_session_t s = session_->native();
  for (;;) {
    ssize_t n = gnutls_record_recv(s, buf.data(), buf.size());
    if (n >= 0) return std::optional<size_t>(static_cast<size_t>(n));
    // GNUTLS_E_AGAIN also follows a post-handshake ticket on a socket that had data; records
    // already read ahead are served before waiting for the socket, which may stay quiet.
    if (n == GNUTLS_E_AGAIN) {
      // Buffered records are decoded before reporting would-block, because waiting on the socket
      // could stall on data already read.
      if (socket_->ahead_off < socket_->ahead_len) continue;
      return std::optional<size_t>();
    }
    // Interruptions and non-fatal codes retry the receive instead of failing the read.
    if (n == GNUTLS_E_INTERRUPTED || gnutls_error_is_fatal(static_cast<int>(n)) == 0) continue;
    return fail(session_->describe_error(static_cast<int>(n)));
  }
}

asio::awaitable<Expected<size_t>> TlsStream::read_some(std::span<uint8_t> buf) {
  for (;;) {
    auto n = try_read(buf);
    if (!n) co_return std::move(n).failure();
    // An empty optional means would-block. A value of 0 is end of stream and is returned, not
    // awaited.
    if (*n) co_return **n;
    asio::error_code ec;
    co_await socket_->sock.async_wait(asio::ip::tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
  }
}

asio::awaitable<Expected<void>> TlsStream::write_all(std::span<const uint8_t> data) {
  gnutls_session_t s = session_->native();
  size_t off = 0;
  while (off < data.size()) {
    // gnutls_record_send may accept only part of the data, so off advances until everything has
    // gone out.
    ssize_t n = gnutls_record_send(s, data.data() + off, data.size() - off);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) {
      asio::error_code ec;
      co_await socket_->sock.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return fail(ec.message());
      continue;
    }
    co_return fail(session_->describe_error(static_cast<int>(n)));
  }
  co_return Expected<void>();
}

void TlsStream::close() {
  // Closing twice is a no-op, and the destructor's later close ignores its error.
  if (!socket_->sock.is_open()) return;
  // The close_notify is sent at most once. A would-block result is ignored and not retried.
  if (session_) gnutls_bye(session_->native(), GNUTLS_SHUT_WR);  // non-blocking: best effort
  asio::error_code ignored;
  socket_->sock.close(ignored);
}

}  // namespace norvale::tls
