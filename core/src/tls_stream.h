// A TLS client stream over TCP for coroutines on the core's I/O runtime (DNS over HTTPS uses it
// under HTTP/2). connect opens one TCP connection (no deadline of its own: callers bound it),
// disables the send delay and runs the handshake of tls.h; reads and writes move application
// data. All operations of one stream run on one strand; at most one read and one write at a
// time. Cancelling an awaiting operation ends it with an error.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "expected.h"
#include "netaddr.h"
#include "tls.h"

namespace norvale::tls {

class TlsStream {
 public:
  // TCP to `addr`, then the TLS handshake with `config`. Errors: the operating system's text for
  // TCP, the TLS text otherwise.
  static asio::awaitable<Expected<std::unique_ptr<TlsStream>>> connect(netaddr::SocketAddr addr,
                                                                       ClientConfigPtr config);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Up to buf.size() bytes of application data; 0 when the peer closed cleanly.
  asio::awaitable<Expected<size_t>> read_some(std::span<uint8_t> buf);
  // Writes every byte.
  asio::awaitable<Expected<void>> write_all(std::span<const uint8_t> data);
  // Sends close_notify where the socket allows it without waiting, and closes the socket.
  void close();

  ClientSession& session() { return *session_; }
  const std::string& alpn() const { return alpn_; }

  struct Socket;

 private:
  TlsStream(std::unique_ptr<Socket> socket, std::unique_ptr<ClientSession> session);
  std::unique_ptr<Socket> socket_;
  std::unique_ptr<ClientSession> session_;
  std::string alpn_;
};

}  // namespace norvale::tls
