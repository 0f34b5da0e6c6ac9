// The DNS over QUIC side of the DoQ transport: dialing one server and exchanging one query.
// - Endpoints: one UDP socket per address family, bound on first use to the unspecified
//   address with port 0, shared by every connection of the transport until close_endpoints
//   (a rebuild) closes and forgets them.
// - connect_one: a QUIC connection (ALPN "doq", maximum idle time 300 s) to one server, handed
//   out at once when 0-RTT is under way, otherwise once the handshake completes, as a
//   DoqConnection. Errors are "bind: ...", "endpoint: ..." or the QUIC layer's description (the
//   rotation adds "A: ").
// - DoqConnection::exchange: one bidirectional stream per query: the query behind its 2-byte
//   big-endian length, the stream finished, then the 2-byte length and exactly that many
//   response bytes. The response is passed on unchanged. A query of 65,536 bytes or more cannot
//   be framed and fails without touching the connection.
// DoqProtocol plugs this into LiveDoq; make_doq_protocol builds it on the shared runtime.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "dial.h"
#include "expected.h"
#include "netaddr.h"
#include "norvale/types.h"
#include "quic_conn.h"
#include "tls.h"
#include "transport_live_impl.h"

namespace norvale::doq {

inline constexpr size_t kMaxQueryBytes = 0xFFFF;

// The query behind its length prefix; nothing when it is too long for one.
std::optional<Bytes> frame_query(std::span<const uint8_t> query);
// The error text of a query that cannot be framed (classified Other).
std::string too_long_text(size_t size);

// A QUIC connection as the transport caches and shares it.
class DoqConnection final : public dial::Connection {
 public:
  explicit DoqConnection(quic::ConnectionPtr conn) : conn_(std::move(conn)) {}
  bool alive() const override { return !conn_->dead(); }
  void close(std::string_view reason) override { conn_->close(reason); }
  asio::awaitable<Expected<Bytes>> exchange(Bytes query) override;
  // Nothing for a query too long to frame (exchange then reports it).
  std::shared_ptr<runtime::StartedExchange> start(std::span<const uint8_t> query,
                                                  std::shared_ptr<runtime::ExchangeSink> sink) override;
  quic::Connection& quic() const { return *conn_; }

 private:
  quic::ConnectionPtr conn_;
};

class DoqClient {
 public:
  struct Options {
    asio::any_io_executor executor;  // the shared runtime when empty
    uint64_t max_idle_ms = quic::kDefaultMaxIdleMs;
    // Where each family's socket is bound; the unspecified address with port 0 when absent.
    std::optional<netaddr::SocketAddr> bind_v4;
    std::optional<netaddr::SocketAddr> bind_v6;
  };

  DoqClient();
  explicit DoqClient(Options options);
  ~DoqClient();  // closes the endpoints
  DoqClient(const DoqClient&) = delete;
  DoqClient& operator=(const DoqClient&) = delete;

  asio::awaitable<dial::Outcome> connect_one(netaddr::SocketAddr server, tls::ClientConfigPtr tls);
  // Closes both endpoints (and every connection on them) with code 0 and the reason; the next
  // dial binds new sockets.
  void close_endpoints(std::string_view reason);

  // For tests and diagnostics.
  uint64_t sockets_bound() const;
  quic::EndpointPtr endpoint(bool v6) const;

 private:
  Expected<quic::EndpointPtr> endpoint_for(bool v6);

  Options options_;
  mutable std::mutex mu_;
  quic::EndpointPtr v4_;  // guarded by mu_
  quic::EndpointPtr v6_;  // guarded by mu_
  uint64_t bound_ = 0;    // guarded by mu_
};

// The DNS over QUIC protocol of LiveDoq (transport_live_impl.h) over a DoqClient.
class DoqProtocol final : public transport_live::Protocol {
 public:
  explicit DoqProtocol(DoqClient::Options options = {}) : client_(std::move(options)) {}
  asio::awaitable<dial::Outcome> connect_one(netaddr::SocketAddr server, transport_live::DialInputs inputs) override;
  void close_endpoints(std::string_view reason) override { client_.close_endpoints(reason); }
  DoqClient& client() { return client_; }

 private:
  DoqClient client_;
};

}  // namespace norvale::doq
