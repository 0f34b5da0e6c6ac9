// A TLS client stream over TCP for coroutines on the core's I/O runtime (DNS over HTTPS and the
// control-plane client use it under HTTP/2). connect opens one TCP connection (no deadline of its
// own: callers bound it), disables the send delay and runs the handshake of tls.h; reads and
// writes move application data. A caller that must tell the steps apart (and bound the TCP
// connect alone) runs them one by one: open, connect_tcp, then handshake. All operations of one
// stream run on one strand; at most one read and one write at a time. Cancelling an awaiting
// operation ends it with an error.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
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

  // The steps of connect, for a caller that words each step's failure itself.
  // A TCP socket of the address's family, on the caller's executor; the system's text.
  static asio::awaitable<Expected<std::unique_ptr<TlsStream>>> open(netaddr::SocketAddr addr);
  // Connects the socket to the address given to open and disables the send delay; the system's
  // text.
  asio::awaitable<Expected<void>> connect_tcp();
  // The TLS handshake on the connected socket; `host_name` as for ClientSession::create. The TLS
  // text.
  asio::awaitable<Expected<void>> handshake(ClientConfigPtr config, std::string host_name = {});
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Up to buf.size() bytes of application data; 0 when the peer closed cleanly.
  asio::awaitable<Expected<size_t>> read_some(std::span<uint8_t> buf);
  // The same without waiting: nothing when no data is there yet.
  Expected<std::optional<size_t>> try_read(std::span<uint8_t> buf);
  // Writes every byte.
  asio::awaitable<Expected<void>> write_all(std::span<const uint8_t> data);
  // Sends close_notify where the socket allows it without waiting, and closes the socket.
  void close();

  ClientSession& session() { return *session_; }  // after the handshake
  const std::string& alpn() const { return alpn_; }

  struct Socket;

 private:
  TlsStream(std::unique_ptr<Socket> socket, netaddr::SocketAddr addr);
  std::unique_ptr<Socket> socket_;
  netaddr::SocketAddr addr_;
  std::unique_ptr<ClientSession> session_;
  std::string alpn_;
};

}  // namespace norvale::tls
