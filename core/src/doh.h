// DNS over HTTPS on HTTP/2 (RFC 8484, POST form) for the LiveDoh transport.
// - connect_server dials one server of the rotation: TCP (send delay off), TLS with the
//   transport's client configuration and the bare IP address as the peer (no server name), then
//   the HTTP/2 client handshake; the connection's driver then runs on the caller's runtime until
//   the connection ends. The result is a DohConnection, the value the transport caches and
//   shares; it names the host given at the dial as the authority of its requests.
// - exchange posts one query to "https://<host>/dns-query" with content type and accept
//   "application/dns-message" (no other header) on its own stream, accepts status 200 only, and
//   collects the body chunk by chunk, giving each chunk's credit back to flow control at once;
//   a body that reaches kBodyCap bytes is refused. The query and the answer pass unchanged.
// Errors are texts for classify_transport_error: "doh status <code> <reason>", kBodyOverCap,
// or the TCP, TLS or HTTP/2 layer's description. A failed exchange leaves the connection usable.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dial.h"
#include "doh_body.h"
#include "expected.h"
#include "h2_client.h"
#include "netaddr.h"
#include "norvale/types.h"
#include "tls.h"

namespace norvale::doh {

inline constexpr std::string_view kPath = "/dns-query";
inline constexpr std::string_view kMediaType = "application/dns-message";
inline constexpr std::string_view kUnknownReason = "<unknown status code>";

// The standard reason phrase of an HTTP status code, or kUnknownReason.
std::string_view reason_phrase(int status);
// "doh status " + code + " " + reason phrase.
std::string status_error(int status);

// The request for one query, or the reason when the host text cannot be the authority of a URI
// (empty, or holding a character outside a host and port).
Expected<h2::Request> build_request(std::string_view host, Bytes query);

// One query on a connection's sender: the response body as received.
asio::awaitable<Expected<Bytes>> exchange(std::shared_ptr<h2::Sender> sender, std::string host, Bytes query);

// The cached, shared request sender of one HTTP/2 connection, with the host its requests name.
class DohConnection final : public dial::Connection {
 public:
  DohConnection(std::shared_ptr<h2::Sender> sender, std::string host)
      : sender_(std::move(sender)), host_(std::move(host)) {}
  bool alive() const override { return sender_->ready(); }
  void close(std::string_view) override {}  // released, not closed: the driver ends on its own
  asio::awaitable<Expected<Bytes>> exchange(Bytes query) override {
    return doh::exchange(sender_, host_, std::move(query));
  }
  // The exchange as the connection's driver reads it, with the same checks and texts; nothing
  // when the request cannot be built or queued (exchange then reports why).
  std::shared_ptr<runtime::StartedExchange> start(std::span<const uint8_t> query,
                                                  std::shared_ptr<runtime::ExchangeSink> sink) override;
  const std::shared_ptr<h2::Sender>& sender() const { return sender_; }

 private:
  std::shared_ptr<h2::Sender> sender_;
  std::string host_;
};

// One server: a DohConnection whose requests name `host`, or the error description without
// the server's address.
asio::awaitable<dial::Outcome> connect_server(netaddr::SocketAddr server, tls::ClientConfigPtr config,
                                              std::string host);

}  // namespace norvale::doh
