/*
 * Frames DNS over QUIC queries with a two-byte length prefix and dials servers over QUIC.
 * DoqClient keeps at most one endpoint per address family, opening it on first use under a mutex,
 * and shares it among all connections of that family. Each dial waits until the connection is
 * usable and then wraps it in a DoqConnection. Both exchange paths frame the query first.
 * Destroying the client closes both endpoints.
 */
#include "doq.h"

#include "runtime_asio.h"

namespace norvale::doq {

std::optional<Bytes> frame_query(std::span<const uint8_t> query) {
  // A 2-byte prefix cannot announce more; a wrapped length would corrupt the shared stream.
  if (query.size() > kMaxQueryBytes) return std::nullopt;
  Bytes out;
  out.reserve(2 + query.size());
  // The length is written big-endian; for example, a 300-byte query starts with 0x01, 0x2C.
  out.push_back(static_cast<uint8_t>(query.size() >> 8));
  out.push_back(static_cast<uint8_t>(query.size()));
  out.insert(out.end(), query.begin(), query.end());
  return out;
}

std::string too_long_text(size_t size) {
  return "query of " + std::to_string(size) + " bytes is too long for the 2-byte length prefix";
}

DoqClient::DoqClient() : DoqClient(Options{}) {}

DoqClient::DoqClient(Options options) : options_(std::move(options)) {
  // Without an executor, endpoints run on the runtime's own handle.
  if (!options_.executor) options_.executor = runtime::handle();
}

DoqClient::~DoqClient() { close_endpoints("closed"); }

Expected<quic::EndpointPtr> DoqClient::endpoint_for(bool v6) {
  std::lock_guard lock(mu_);
  // A reference to the member, so an opened endpoint stays stored for later calls of the same
  // family.
  quic::EndpointPtr& slot = v6 ? v6_ : v4_;
  if (!slot) {
    netaddr::SocketAddr local;
    // Without a bind option, the local address is default apart from its family.
    local.ip.v6 = v6;
    if (v6 && options_.bind_v6) local = *options_.bind_v6;
    if (!v6 && options_.bind_v4) local = *options_.bind_v4;
    auto opened = quic::open_endpoint(options_.executor, local);
    if (!opened) return std::move(opened).failure();
    slot = std::move(opened).value();
    // Counts only endpoints that opened; a failed open leaves the slot empty, so the next call
    // tries again.
    ++bound_;
  }
  return slot;
}

asio::awaitable<dial::Outcome> DoqClient::connect_one(netaddr::SocketAddr server, tls::ClientConfigPtr tls) {
  auto ep = endpoint_for(server.ip.v6);
  if (!ep) co_return std::move(ep).failure();
  quic::ConnectOptions opts;
  opts.max_idle_ms = options_.max_idle_ms;
  auto conn = quic::connect(*ep, server, std::move(tls), opts);
  if (!conn) co_return std::move(conn).failure();
  // With 0-RTT under way this returns at once; whether the server keeps the early data is
  // settled later, on the connection.
  if (auto usable = co_await (*conn)->wait_usable(); !usable) co_return std::move(usable).failure();
  co_return dial::ConnPtr(std::make_shared<DoqConnection>(std::move(conn).value()));
}

namespace {

asio::awaitable<Expected<Bytes>> refused(std::string text) { co_return fail(std::move(text)); }

}  // namespace

asio::awaitable<Expected<Bytes>> DoqConnection::exchange(Bytes query) {
  auto framed = frame_query(query);
  // The function itself is no coroutine, so a refusal must still be returned as an awaitable;
  // refused wraps the text in one.
  if (!framed) return refused(too_long_text(query.size()));
  return conn_->exchange(std::move(*framed));
}

std::shared_ptr<runtime::StartedExchange> DoqConnection::start(std::span<const uint8_t> query,
                                                               std::shared_ptr<runtime::ExchangeSink> sink) {
  auto framed = frame_query(query);
  if (!framed) return nullptr;
  return conn_->start(std::move(*framed), std::move(sink));
}

void DoqClient::close_endpoints(std::string_view reason) {
  quic::EndpointPtr v4;
  quic::EndpointPtr v6;
  {
    std::lock_guard lock(mu_);
    // The endpoints are moved out under the lock and closed after it is released. A second call
    // finds both slots empty and closes nothing.
    v4 = std::move(v4_);
    v6 = std::move(v6_);
  }
  if (v4) v4->close(quic::kDoqNoError, reason);
  if (v6) v6->close(quic::kDoqNoError, reason);
}

uint64_t DoqClient::sockets_bound() const {
  std::lock_guard lock(mu_);
  return bound_;
}

quic::EndpointPtr DoqClient::endpoint(bool v6) const {
  std::lock_guard lock(mu_);
  // Returns a copy of the pointer taken under the lock; it is null while that family is unopened.
  return v6 ? v6_ : v4_;
}

asio::awaitable<dial::Outcome> DoqProtocol::connect_one(netaddr::SocketAddr server, transport_live::DialInputs inputs) {
  co_return co_await client_.connect_one(server, std::move(inputs.tls));
}

}  // namespace norvale::doq

namespace norvale::transport_live {

std::unique_ptr<Protocol> make_doq_protocol(const CoreConfig&) { return std::make_unique<doq::DoqProtocol>(); }

}  // namespace norvale::transport_live
