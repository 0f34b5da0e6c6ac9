// Stands in for the DNS over HTTPS exchange until the HTTP/2 module provides make_doh_protocol:
// every dial fails with a plain error, so every query ends in a classified failure.
#include "transport_live_impl.h"

namespace norvale::transport_live {
namespace {

class PendingDoh final : public Protocol {
 public:
  asio::awaitable<dial::Outcome> connect_one(net::SocketAddr, DialInputs) override {
    co_return dial::Outcome::fail("DNS over HTTPS is not available in this build");
  }
  asio::awaitable<ExchangeResult> exchange(dial::ConnPtr, Bytes) override {
    co_return ExchangeResult{std::nullopt, "DNS over HTTPS is not available in this build"};
  }
};

}  // namespace

std::unique_ptr<Protocol> make_doh_protocol(const CoreConfig&) { return std::make_unique<PendingDoh>(); }

}  // namespace norvale::transport_live
