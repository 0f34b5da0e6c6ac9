// DNS over HTTPS as the LiveDoh transport's protocol: each server of the dial rotation is
// dialed with doh::connect_server, and each query is one exchange on the shared connection,
// naming the configured discovery domain as the request's authority.
#include "doh.h"
#include "transport_live_impl.h"

namespace norvale::transport_live {
namespace {

class DohProtocol final : public Protocol {
 public:
  explicit DohProtocol(std::string host) : host_(std::move(host)) {}

  asio::awaitable<dial::Outcome> connect_one(netaddr::SocketAddr server, DialInputs inputs) override {
    return doh::connect_server(server, std::move(inputs.tls), host_);
  }

  bool not_processed(std::string_view error) const override { return h2::not_processed(error); }

 private:
  const std::string host_;
};

}  // namespace

std::unique_ptr<Protocol> make_doh_protocol(const CoreConfig& config) {
  return std::make_unique<DohProtocol>(config.discovery_domain);
}

}  // namespace norvale::transport_live
