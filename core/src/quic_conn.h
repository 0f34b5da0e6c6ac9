// QUIC client connections for DNS over QUIC, on ngtcp2 with GnuTLS (tls.h), driven by the shared
// Asio runtime.
// - An Endpoint is one UDP socket with the QUIC machinery on it. Every connection started on it
//   shares the socket; incoming datagrams are routed by destination connection id, and only
//   datagrams from a connection's own server address reach it. All work of an endpoint and its
//   connections runs on one strand of the endpoint.
// - A Connection dials one server (TLS 1.3 with the configuration's ALPN, pinned roots and
//   delegated client key). When the configuration holds a resumption ticket for the server
//   (kept with the server's transport parameters of that connection), queries go out as 0-RTT
//   before the handshake ends; if the server then refuses the early data, the queries it
//   dropped are sent again on new streams after the handshake.
// - One exchange is one bidirectional stream: the buffer is written and the stream finished, then
//   a 2-byte big-endian length and exactly that many bytes are read; anything beyond is not read.
// - A connection is dead once the QUIC layer reports a close: peer close, error, idle timeout
//   (max_idle_ms against the peer's, never under 3 PTO), or a local close.
// Failures are the QUIC layer's English descriptions; they never carry key material.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "expected.h"
#include "netaddr.h"
#include "norvale/types.h"
#include "runtime.h"
#include "tls.h"

namespace norvale::quic {

inline constexpr uint64_t kDefaultMaxIdleMs = 300'000;
// DNS over QUIC application error codes.
inline constexpr uint64_t kDoqNoError = 0x0;
inline constexpr uint64_t kDoqRequestCancelled = 0x3;

class Endpoint {
 public:
  virtual ~Endpoint() = default;
  // Closes every connection on the endpoint with the application code and reason, then the
  // socket. Thread-safe; runs on the endpoint's strand.
  virtual void close(uint64_t app_code, std::string_view reason) = 0;
  virtual bool closed() const = 0;
  virtual netaddr::SocketAddr local_address() const = 0;
};

using EndpointPtr = std::shared_ptr<Endpoint>;

// Binds a UDP socket to `local` (the unspecified address of its family with port 0, unless a
// test picks another). Errors: "bind: " and the system's text.
Expected<EndpointPtr> open_endpoint(const asio::any_io_executor& base, const netaddr::SocketAddr& local);

class Connection {
 public:
  virtual ~Connection() = default;
  // Returns once the connection can carry exchanges: at once when 0-RTT is under way,
  // otherwise when the handshake has completed; else the failure's description ("cancelled"
  // for a cancelled wait).
  virtual asio::awaitable<Expected<void>> wait_usable() = 0;
  // One exchange on a new stream (waits while the server allows no further stream): the
  // message after the response's length prefix. The caller's cancellation resets the stream
  // with kDoqRequestCancelled.
  virtual asio::awaitable<Expected<Bytes>> exchange(Bytes payload) = 0;
  // The same exchange without a task of its own: the outcome goes to `sink` from the
  // endpoint's strand; stop() resets the stream with kDoqRequestCancelled.
  virtual std::shared_ptr<runtime::StartedExchange> start(Bytes payload, std::shared_ptr<runtime::ExchangeSink> sink) = 0;
  // True once the QUIC layer has reported a close.
  virtual bool dead() const = 0;
  // Closes with application code 0 and the reason; nothing is awaited.
  virtual void close(std::string_view reason) = 0;

  // What happened so far (for diagnostics and tests).
  virtual bool handshake_completed() const = 0;
  virtual bool early_data_attempted() const = 0;
  virtual bool early_data_rejected() const = 0;
  virtual std::string close_text() const = 0;  // "" while open
};

using ConnectionPtr = std::shared_ptr<Connection>;

struct ConnectOptions {
  uint64_t max_idle_ms = kDefaultMaxIdleMs;
};

// Starts a client connection to `server` on `endpoint`; nothing is awaited. The QUIC layer's
// description when it cannot be started. The endpoint's family must match.
Expected<ConnectionPtr> connect(const EndpointPtr& endpoint, const netaddr::SocketAddr& server,
                                tls::ClientConfigPtr tls, const ConnectOptions& options);

}  // namespace norvale::quic
