// Stands in for the DNS over QUIC exchange until the QUIC module provides make_doq_protocol:
// every dial fails with a plain error, so every query ends in a classified failure.
#include "transport_live_impl.h"

namespace norvale::transport_live {
namespace {

class PendingDoq final : public Protocol {
 public:
  asio::awaitable<dial::Outcome> connect_one(net::SocketAddr, DialInputs) override {
    co_return dial::Outcome::fail("DNS over QUIC is not available in this build");
  }
  asio::awaitable<ExchangeResult> exchange(dial::ConnPtr, Bytes) override {
    co_return ExchangeResult{std::nullopt, "DNS over QUIC is not available in this build"};
  }
};

}  // namespace

std::unique_ptr<Protocol> make_doq_protocol(const CoreConfig&) { return std::make_unique<PendingDoq>(); }

}  // namespace norvale::transport_live
